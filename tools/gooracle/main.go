// Command gooracle answers questions about Go's standard library for the
// differential tests: each input line is an operation and its arguments,
// tab-separated and hex-encoded; each output line is the hex-encoded answer.
// Run with TZ=UTC so that the local zone is UTC.
//
//	GO111MODULE=off go run tools/gooracle/main.go < questions
package main

import (
	"archive/zip"
	"bufio"
	"bytes"
	"encoding/csv"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"path"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

func answer(op string, a []string) string {
	arg := func(i int) string { return a[i] }
	num := func(i int) int64 {
		n, err := strconv.ParseInt(a[i], 10, 64)
		if err != nil {
			panic(err)
		}
		return n
	}
	describe := func(t time.Time) string {
		name, off := t.Zone()
		return fmt.Sprintf("%s|%s|%d|%d|%d|%v", t.Format(time.RFC3339Nano), name, off, t.Unix(), t.Nanosecond(), t.IsZero())
	}
	// Arguments for fmt given as pairs of a type and a value.
	values := func(from int) []interface{} {
		var out []interface{}
		for i := from; i+1 < len(a); i += 2 {
			v := a[i+1]
			switch a[i] {
			case "s":
				out = append(out, v)
			case "i":
				out = append(out, int(num(i+1)))
			case "u":
				n, _ := strconv.ParseUint(v, 10, 64)
				out = append(out, uint(n))
			case "f", "f32":
				f, _ := strconv.ParseFloat(v, 64)
				if a[i] == "f32" {
					out = append(out, float32(f))
				} else {
					out = append(out, f)
				}
			case "b":
				out = append(out, v == "true")
			case "d":
				out = append(out, time.Duration(num(i+1)))
			case "e":
				out = append(out, errors.New(v))
			case "n":
				out = append(out, nil)
			}
		}
		return out
	}
	switch op {
	case "sprintf":
		return fmt.Sprintf(arg(0), values(1)...)
	case "errorf":
		return fmt.Errorf(arg(0), values(1)...).Error()
	case "quoterune":
		return strconv.QuoteRune(rune(num(0)))
	case "formatfloat":
		f, _ := strconv.ParseFloat(arg(0), 64)
		return strconv.FormatFloat(f, arg(1)[0], int(num(2)), int(num(3)))
	case "quote":
		return strconv.Quote(arg(0))
	case "trimspace":
		return strings.TrimSpace(arg(0))
	case "fields":
		return strings.Join(strings.Fields(arg(0)), "\x00")
	case "lower":
		return strings.ToLower(arg(0))
	case "upper":
		return strings.ToUpper(arg(0))
	case "equalfold":
		return fmt.Sprint(strings.EqualFold(arg(0), arg(1)))
	case "runecount":
		return fmt.Sprint(utf8.RuneCountInString(arg(0)))
	case "parseduration":
		d, err := time.ParseDuration(arg(0))
		if err != nil {
			return "err " + err.Error()
		}
		return fmt.Sprintf("ok %d", int64(d))
	case "durationstring":
		return time.Duration(num(0)).String()
	case "parse":
		t, err := time.Parse(arg(0), arg(1))
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + describe(t)
	case "format":
		t := time.Unix(num(1), num(2))
		if name, off := arg(4), int(num(3)); name != "UTC" || off != 0 {
			t = t.In(time.FixedZone(name, off))
		} else {
			t = t.UTC()
		}
		return t.Format(arg(0))
	case "date":
		t := time.Date(int(num(0)), time.Month(num(1)), int(num(2)), int(num(3)), int(num(4)), int(num(5)), int(num(6)), time.UTC)
		return describe(t)
	case "truncate":
		return describe(time.Unix(num(0), num(1)).UTC().Truncate(time.Duration(num(2))))
	case "clean":
		return path.Clean(arg(0))
	case "sscanuint":
		var u uint64
		if _, err := fmt.Sscan(arg(0), &u); err != nil {
			return "err"
		}
		return fmt.Sprint(u)
	case "match":
		ok, err := path.Match(arg(0), arg(1))
		if err != nil {
			return "err " + err.Error()
		}
		return fmt.Sprint(ok)
	case "csvread":
		r := csv.NewReader(strings.NewReader(arg(0)))
		r.FieldsPerRecord = -1
		recs, err := r.ReadAll()
		if err != nil {
			return "err " + err.Error()
		}
		b, _ := json.Marshal(recs)
		return string(b)
	case "zipread":
		zr, err := zip.NewReader(bytes.NewReader([]byte(arg(0))), int64(len(arg(0))))
		if err != nil {
			return "err " + err.Error()
		}
		type entry struct {
			Name   string
			Method uint16
			Body   string
		}
		var out []entry
		for _, f := range zr.File {
			rc, err := f.Open()
			if err != nil {
				return "err " + err.Error()
			}
			body, err := io.ReadAll(rc)
			rc.Close()
			if err != nil {
				return "err " + err.Error()
			}
			out = append(out, entry{f.Name, f.Method, string(body)})
		}
		b, _ := json.Marshal(out)
		return string(b)
	case "watchedjson":
		b, err := json.Marshal(watchedSample())
		if err != nil {
			return "err " + err.Error()
		}
		return string(b)
	}
	return "unknown operation " + op
}

// The agent link's saved watched entries, as encoding/json writes them.
type evidenceLine struct {
	At     time.Time
	Raw    string
	Fields map[string]string
}

type progress struct {
	Threshold string
	Count     int
	Need      int
}

type watched struct {
	Agent      string
	Rule       string
	Threshold  string
	Value      string
	Count      int
	Need       int
	First      time.Time
	Last       time.Time
	Seen       time.Time
	Lines      []evidenceLine
	Progress   []progress
	Country    string
	ASN        uint32
	ASName     string
	Exempt     string `json:",omitempty"`
	GoneAt     time.Time
	GoneReason string `json:",omitempty"`
	Test       bool   `json:"-"`
}

// Two entries: one with every field set (times with and without fractions,
// text that JSON escapes), one left at its zero values.
func watchedSample() []watched {
	at := time.Unix(1800000000, 0).UTC()
	return []watched{
		{
			Agent: "web1", Rule: "sshd", Threshold: "5/10m", Value: "192.0.2.1", Count: 3, Need: 5,
			First: at.Add(-90 * time.Second), Last: at.Add(1500 * time.Millisecond), Seen: at,
			Lines:    []evidenceLine{{At: at, Raw: "a \"<b>\" & \u2028", Fields: map[string]string{"host": "h", "src_port": "22"}}, {At: at.Add(time.Nanosecond), Raw: "x"}},
			Progress: []progress{{Threshold: "5/10m", Count: 3, Need: 5}},
			Country:  "NL", ASN: 64500, ASName: "Example Net", Exempt: "office", GoneAt: at, GoneReason: "expired",
			Test: true,
		},
		{Agent: "web1", Rule: "http", Value: "2001:db8::1"},
	}
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		args := make([]string, len(fields)-1)
		for i, f := range fields[1:] {
			b, err := hex.DecodeString(f)
			if err != nil {
				panic(err)
			}
			args[i] = string(b)
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(answer(fields[0], args))))
	}
}
