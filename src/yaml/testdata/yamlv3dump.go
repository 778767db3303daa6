// Oracle for the tests: prints yaml.v3's node tree of the documents on
// standard input (mode "dump"), or writes them back through yaml.v3
// (mode "emit" with two-space indentation, "emit4" with yaml.v3's default
// of four), or decodes them into generic values and prints them as
// JSON (mode "json"); "batch MODE" answers many inputs in one run.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"strings"
	"time"

	"gopkg.in/yaml.v3"
)

func q(s string) string { return fmt.Sprintf("%q", s) }

func dump(n *yaml.Node, ind string, b *strings.Builder) {
	kinds := map[yaml.Kind]string{yaml.DocumentNode: "doc", yaml.SequenceNode: "seq", yaml.MappingNode: "map", yaml.ScalarNode: "scalar", yaml.AliasNode: "alias"}
	fmt.Fprintf(b, "%s%s %d:%d style=%d tag=%s v=%s", ind, kinds[n.Kind], n.Line, n.Column, n.Style, n.Tag, q(n.Value))
	if n.Anchor != "" {
		fmt.Fprintf(b, " anchor=%s", n.Anchor)
	}
	if n.HeadComment != "" {
		fmt.Fprintf(b, " H=%s", q(n.HeadComment))
	}
	if n.LineComment != "" {
		fmt.Fprintf(b, " L=%s", q(n.LineComment))
	}
	if n.FootComment != "" {
		fmt.Fprintf(b, " F=%s", q(n.FootComment))
	}
	b.WriteString("\n")
	for _, c := range n.Content {
		dump(c, ind+"  ", b)
	}
}

// The record of the decoding comparisons (mirrored by the C++ tests).
type Sub struct {
	A string `yaml:"a"`
	B int    `yaml:"b"`
}

type Rec struct {
	Name  string         `yaml:"name"`
	Count int            `yaml:"count"`
	Port  uint16         `yaml:"port"`
	On    bool           `yaml:"on"`
	Ratio float64        `yaml:"ratio"`
	Tags  []string       `yaml:"tags"`
	Sub   Sub            `yaml:"sub"`
	Map   map[string]int `yaml:"map"`
	Opt   *Sub           `yaml:"opt"`
	Big   int64          `yaml:"big"`
	Subs  []Sub          `yaml:"subs"`
}

// batch answers many inputs in one run (mode "batch MODE"): each input
// and each answer is its length in bytes on a line, then its bytes.
func batch(mode string) {
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		var n int
		if _, err := fmt.Fscanf(in, "%d\n", &n); err != nil {
			return
		}
		data := make([]byte, n)
		if _, err := io.ReadFull(in, data); err != nil {
			return
		}
		answer := func() (s string) {
			defer func() {
				if r := recover(); r != nil {
					s = fmt.Sprintf("ERR: panic: %v\n", r)
				}
			}()
			return run(mode, data)
		}()
		fmt.Fprintf(out, "%d\n%s", len(answer), answer)
	}
}

// The record of the benchmark (mirrored by bench/yaml_bench.cpp).
type BenchEntry struct {
	Parser string `yaml:"parser"`
	Weight int    `yaml:"weight"`
}

type BenchRule struct {
	Name        string `yaml:"rule"`
	Description string `yaml:"description"`
	About       struct {
		Purpose string   `yaml:"purpose"`
		Beware  []string `yaml:"beware"`
	} `yaml:"about"`
	Category    string       `yaml:"category"`
	Parsers     []BenchEntry `yaml:"parsers"`
	Threshold   []string     `yaml:"threshold"`
	Ban         string       `yaml:"ban"`
	Notify      string       `yaml:"notify"`
	Count       string       `yaml:"count"`
	ExceptPaths []string     `yaml:"except_paths"`
	State       string       `yaml:"state"`
	Share       string       `yaml:"share"`
	Regex       string       `yaml:"regex"`
}

// bench reads inputs as batch does, parses and strictly decodes all of
// them into BenchRule as many times as fill about a second, and prints the
// nanoseconds one pass took.
func bench() {
	in := bufio.NewReader(os.Stdin)
	var files [][]byte
	for {
		var n int
		if _, err := fmt.Fscanf(in, "%d\n", &n); err != nil {
			break
		}
		data := make([]byte, n)
		if _, err := io.ReadFull(in, data); err != nil {
			break
		}
		files = append(files, data)
	}
	pass := func() {
		for _, f := range files {
			dec := yaml.NewDecoder(strings.NewReader(string(f)))
			dec.KnownFields(true)
			var r BenchRule
			if err := dec.Decode(&r); err != nil {
				panic(err)
			}
		}
	}
	pass()
	passes := 0
	start := time.Now()
	for time.Since(start) < time.Second {
		pass()
		passes++
	}
	fmt.Println(time.Since(start).Nanoseconds() / int64(passes))
}

func main() {
	data := []byte{}
	mode := "dump"
	if len(os.Args) > 1 {
		mode = os.Args[1]
	}
	if mode == "batch" {
		batch(os.Args[2])
		return
	}
	if mode == "bench" {
		bench()
		return
	}
	data, _ = io.ReadAll(os.Stdin)
	fmt.Print(run(mode, data))
}

func run(mode string, data []byte) string {
	var res strings.Builder
	if mode == "strict" || mode == "lenient" {
		dec := yaml.NewDecoder(strings.NewReader(string(data)))
		dec.KnownFields(mode == "strict")
		var r Rec
		err := dec.Decode(&r)
		if err != nil {
			fmt.Fprintln(&res, err)
		}
		out, _ := json.Marshal(r)
		fmt.Fprintln(&res, string(out))
		return res.String()
	}
	if mode == "json" {
		dec := yaml.NewDecoder(strings.NewReader(string(data)))
		for {
			var v interface{}
			err := dec.Decode(&v)
			if err == io.EOF {
				break
			}
			if err != nil {
				fmt.Fprintln(&res, "ERR:", err)
				return res.String()
			}
			out, err := json.Marshal(fixKeys(v))
			if err != nil {
				fmt.Fprintln(&res, "ERR:", err)
				return res.String()
			}
			fmt.Fprintln(&res, string(out))
		}
		return res.String()
	}
	dec := yaml.NewDecoder(strings.NewReader(string(data)))
	for {
		var n yaml.Node
		err := dec.Decode(&n)
		if err == io.EOF {
			break
		}
		if err != nil {
			fmt.Fprintln(&res, "ERR:", err)
			return res.String()
		}
		if mode == "dump" {
			var b strings.Builder
			dump(&n, "", &b)
			fmt.Fprint(&res, b.String())
		} else {
			var b strings.Builder
			enc := yaml.NewEncoder(&b)
			if mode == "emit" {
				enc.SetIndent(2)
			}
			if err := enc.Encode(&n); err != nil {
				fmt.Fprintln(&res, "ERR:", err)
			}
			enc.Close()
			fmt.Fprint(&res, b.String())
		}
	}
	return res.String()
}

// fixKeys turns the maps yaml.v3 builds into maps JSON can hold.
func fixKeys(v interface{}) interface{} {
	switch t := v.(type) {
	case map[string]interface{}:
		for k, e := range t {
			t[k] = fixKeys(e)
		}
		return t
	case map[interface{}]interface{}:
		m := map[string]interface{}{}
		for k, e := range t {
			m[fmt.Sprint(k)] = fixKeys(e)
		}
		return m
	case []interface{}:
		for i, e := range t {
			t[i] = fixKeys(e)
		}
		return t
	}
	return v
}
