// Oracle for the tests: prints yaml.v3's node tree of the documents on
// standard input (mode "dump"), or writes them back through yaml.v3
// (mode "emit" with two-space indentation, "emit4" with yaml.v3's default
// of four), or decodes them into generic values and prints them as
// JSON (mode "json").
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"os"
	"strings"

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

func main() {
	data, _ := io.ReadAll(os.Stdin)
	mode := "dump"
	if len(os.Args) > 1 {
		mode = os.Args[1]
	}
	if mode == "strict" || mode == "lenient" {
		dec := yaml.NewDecoder(strings.NewReader(string(data)))
		dec.KnownFields(mode == "strict")
		var r Rec
		err := dec.Decode(&r)
		if err != nil {
			fmt.Println(err)
		}
		out, _ := json.Marshal(r)
		fmt.Println(string(out))
		return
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
				fmt.Println("ERR:", err)
				return
			}
			out, err := json.Marshal(fixKeys(v))
			if err != nil {
				fmt.Println("ERR:", err)
				return
			}
			fmt.Println(string(out))
		}
		return
	}
	dec := yaml.NewDecoder(strings.NewReader(string(data)))
	for {
		var n yaml.Node
		err := dec.Decode(&n)
		if err == io.EOF {
			break
		}
		if err != nil {
			fmt.Println("ERR:", err)
			return
		}
		if mode == "dump" {
			var b strings.Builder
			dump(&n, "", &b)
			fmt.Print(b.String())
		} else {
			var b strings.Builder
			enc := yaml.NewEncoder(&b)
			if mode == "emit" {
				enc.SetIndent(2)
			}
			if err := enc.Encode(&n); err != nil {
				fmt.Println("ERR:", err)
			}
			enc.Close()
			fmt.Print(b.String())
		}
	}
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
