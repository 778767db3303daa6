// Command netoracle answers questions about Go's net/netip, net, net/url and
// encoding/json for the differential tests: each input line is an operation
// and its arguments, tab-separated and hex-encoded; each output line is the
// hex-encoded answer.
//
//	GO111MODULE=off go run tools/netoracle/main.go < questions
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"net"
	"net/netip"
	"net/url"
	"os"
	"strconv"
	"strings"
)

func answer(op string, a []string) string {
	switch op {
	case "parseaddr":
		ip, err := netip.ParseAddr(a[0])
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + ip.String()
	case "parseprefix":
		p, err := netip.ParsePrefix(a[0])
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + p.String() + " " + p.Masked().String()
	case "parseaddrport":
		p, err := netip.ParseAddrPort(a[0])
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + p.String()
	case "splithostport":
		h, p, err := net.SplitHostPort(a[0])
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + h + "|" + p
	case "urlparse":
		u, err := url.Parse(a[0])
		if err != nil {
			return "err " + err.Error()
		}
		user := "-"
		if u.User != nil {
			user = u.User.String()
		}
		return strings.Join([]string{"ok", u.Scheme, u.Opaque, user, u.Host, u.Hostname(), u.Port(), u.Path, u.RawPath, u.RawQuery, u.Fragment, u.String(), u.RequestURI()}, "|")
	case "parsequery":
		v, err := url.ParseQuery(a[0])
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + v.Encode()
	case "escape":
		q, e1 := url.QueryUnescape(a[0])
		p, e2 := url.PathUnescape(a[0])
		return strings.Join([]string{url.QueryEscape(a[0]), url.PathEscape(a[0]), q, fmt.Sprint(e1), p, fmt.Sprint(e2)}, "|")
	case "jsonstring":
		b, _ := json.Marshal(a[0])
		return string(b)
	case "jsonfloat":
		bits, _ := strconv.ParseUint(a[0], 16, 64)
		f := math.Float64frombits(bits)
		b, err := json.Marshal(f)
		if err != nil {
			return "err"
		}
		b32, err := json.Marshal(float32(f))
		if err != nil {
			return string(b) + "|err"
		}
		return string(b) + "|" + string(b32)
	case "unmarshal":
		var v any
		if err := json.Unmarshal([]byte(a[0]), &v); err != nil {
			return "err " + err.Error()
		}
		return "ok"
	case "decode":
		var v json.RawMessage
		if err := json.NewDecoder(strings.NewReader(a[0])).Decode(&v); err != nil {
			return "err " + err.Error()
		}
		b, _ := json.Marshal(v)
		return "ok " + string(b)
	case "indent":
		var v json.RawMessage
		if err := json.Unmarshal([]byte(a[0]), &v); err != nil {
			return "err"
		}
		b, _ := json.MarshalIndent(v, "", "  ")
		return string(b)
	}
	return "unknown operation " + op
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		args := make([]string, 0, len(fields)-1)
		for _, f := range fields[1:] {
			b, err := hex.DecodeString(f)
			if err != nil {
				panic(err)
			}
			args = append(args, string(b))
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(answer(fields[0], args))))
	}
}
