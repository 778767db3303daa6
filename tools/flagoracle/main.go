// Command flagoracle answers how Go's flag package parses command lines, for
// the differential tests of src/flag: each input line is "parse", the name of
// one of the flag sets below and the words of a command line, tab-separated
// and hex-encoded; each output line is the hex-encoded answer: the outcome
// ("ok", "help" or "err " and the error), what the set printed, the words
// left and every flag's value, joined by NUL bytes.
//
//	GO111MODULE=off go run tools/flagoracle/main.go < questions
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"os"
	"strings"
	"time"
)

func build(set string) *flag.FlagSet {
	fs := flag.NewFlagSet(set, flag.ContinueOnError)
	switch set {
	case "moatwarden-controller":
		fs.Bool("version", false, "print version information and exit")
		fs.String("config", "/etc/moatwarden/controller", "configuration directory")
		fs.Bool("t", false, "validate the configuration, every agent's assembly included, and exit")
		fs.String("convert", "", "rewrite the tree under -config, written in the 0.0.x format, into this new directory (the source is left alone) and exit")
	case "init":
		fs.Bool("q", false, "say nothing unless something goes wrong")
	case "kitchen":
		fs.Bool("a", false, "a switch")
		fs.Bool("on", true, "a switch that is on")
		fs.Int("n", 0, "one letter, a number")
		fs.Int("count", 3, "how many")
		fs.Duration("d", 0, "one letter, a duration")
		fs.Duration("wait", 90*time.Minute, "how long")
		fs.String("s", "", "one letter, a text")
		fs.String("name", "x\"y\tz", "a text with a default to quote")
		fs.String("path", "", "read from `file` there")
		fs.Bool("b", false, "a `word` for a switch")
		fs.String("multi", "", "line one\nline two")
		fs.String("tick", "", "only one ` back quote")
	case "":
		fs.Bool("x", false, "unnamed set")
	}
	return fs
}

func answer(op string, a []string) string {
	if op != "parse" {
		panic("unknown op " + op)
	}
	fs := build(a[0])
	var out bytes.Buffer
	fs.SetOutput(&out)
	err := fs.Parse(a[1:])
	status := "ok"
	if errors.Is(err, flag.ErrHelp) {
		status = "help"
	} else if err != nil {
		status = "err " + err.Error()
	}
	var values []string
	fs.VisitAll(func(f *flag.Flag) { values = append(values, f.Name+"="+f.Value.String()) })
	return strings.Join([]string{status, out.String(), strings.Join(fs.Args(), "\x01"), strings.Join(values, "\x01")}, "\x00")
}

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for in.Scan() {
		parts := strings.Split(in.Text(), "\t")
		var args []string
		for _, p := range parts[1:] {
			args = append(args, unhex(p))
		}
		fmt.Fprintln(w, hex.EncodeToString([]byte(answer(parts[0], args))))
	}
}
