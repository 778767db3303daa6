// Oracle for the tests: prints yaml.v3's node tree of the documents on
// standard input (mode "dump"), or writes them back through yaml.v3
// (mode "emit"), or decodes them into generic values and prints them as
// JSON (mode "json").
package main

import (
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

func main() {
	data, _ := io.ReadAll(os.Stdin)
	mode := "dump"
	if len(os.Args) > 1 {
		mode = os.Args[1]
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
			out, err := yaml.Marshal(&n)
			if err != nil {
				fmt.Println("ERR:", err)
			}
			fmt.Print(string(out))
			fmt.Println("---")
		}
	}
}
