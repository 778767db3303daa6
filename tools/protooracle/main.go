// Command protooracle answers questions about the agent-link messages with
// Go's protobuf runtime, as the agents use it, over dynamic messages built
// from protoc's descriptor set (path in MOAT_PROTO_DESC). Each input line is
// an operation and hex-encoded arguments separated by tabs; each output line
// is one hex-encoded answer.
//
//	decode NAME BYTES     "ok:" and the message in protojson, or "error:" and why
//	encode NAME JSON      the message read from protojson, encoded
//	unpacked NAME JSON    the same with every packed repeated scalar written unpacked
//	unknown NAME JSON     the same with two unknown fields appended
//	json NAME BYTES       protojson with unpopulated fields emitted
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strings"

	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/encoding/protowire"
	"google.golang.org/protobuf/proto"
	"google.golang.org/protobuf/reflect/protodesc"
	"google.golang.org/protobuf/reflect/protoreflect"
	"google.golang.org/protobuf/types/descriptorpb"
	"google.golang.org/protobuf/types/dynamicpb"
)

var files interface {
	FindDescriptorByName(protoreflect.FullName) (protoreflect.Descriptor, error)
}

func message(name string) (*dynamicpb.Message, error) {
	d, err := files.FindDescriptorByName(protoreflect.FullName("moatwarden.v1." + name))
	if err != nil {
		return nil, err
	}
	md, ok := d.(protoreflect.MessageDescriptor)
	if !ok {
		return nil, fmt.Errorf("%s is not a message", name)
	}
	return dynamicpb.NewMessage(md), nil
}

func fromJSON(name, text string) (*dynamicpb.Message, error) {
	m, err := message(name)
	if err != nil {
		return nil, err
	}
	if err := protojson.Unmarshal([]byte(text), m); err != nil {
		return nil, err
	}
	return m, nil
}

// unpack writes m with its repeated scalars unpacked, one record per value,
// as older encoders did; nested messages are written the same way.
func unpack(m protoreflect.Message) []byte {
	var b []byte
	fields := m.Descriptor().Fields()
	for i := 0; i < fields.Len(); i++ {
		fd := fields.Get(i)
		if !m.Has(fd) {
			continue
		}
		v := m.Get(fd)
		switch {
		case fd.IsList() && fd.Kind() == protoreflect.Uint32Kind:
			l := v.List()
			for j := 0; j < l.Len(); j++ {
				b = protowire.AppendTag(b, fd.Number(), protowire.VarintType)
				b = protowire.AppendVarint(b, l.Get(j).Uint())
			}
		case fd.IsList() && fd.Kind() == protoreflect.MessageKind:
			l := v.List()
			for j := 0; j < l.Len(); j++ {
				b = protowire.AppendTag(b, fd.Number(), protowire.BytesType)
				b = protowire.AppendBytes(b, unpack(l.Get(j).Message()))
			}
		case !fd.IsList() && !fd.IsMap() && fd.Kind() == protoreflect.MessageKind:
			b = protowire.AppendTag(b, fd.Number(), protowire.BytesType)
			b = protowire.AppendBytes(b, unpack(v.Message()))
		default:
			one := m.New()
			one.Set(fd, v)
			enc, _ := proto.MarshalOptions{Deterministic: true}.Marshal(one.Interface())
			b = append(b, enc...)
		}
	}
	return b
}

func answer(op string, args []string) string {
	switch op {
	case "decode":
		m, err := message(args[0])
		if err != nil {
			return "error:" + err.Error()
		}
		if err := proto.Unmarshal([]byte(args[1]), m); err != nil {
			return "error:" + err.Error()
		}
		out, err := protojson.Marshal(m)
		if err != nil {
			return "error:" + err.Error()
		}
		return "ok:" + string(out)
	case "encode", "unpacked", "unknown":
		m, err := fromJSON(args[0], args[1])
		if err != nil {
			return "error:" + err.Error()
		}
		if op == "unpacked" {
			return string(unpack(m))
		}
		out, err := proto.MarshalOptions{Deterministic: true}.Marshal(m)
		if err != nil {
			return "error:" + err.Error()
		}
		if op == "unknown" {
			out = protowire.AppendTag(out, 99, protowire.VarintType)
			out = protowire.AppendVarint(out, 7)
			out = protowire.AppendTag(out, 100, protowire.BytesType)
			out = protowire.AppendBytes(out, []byte("kept"))
		}
		return string(out)
	case "json":
		m, err := message(args[0])
		if err != nil {
			return "error:" + err.Error()
		}
		if err := proto.Unmarshal([]byte(args[1]), m); err != nil {
			return "error:" + err.Error()
		}
		out, err := protojson.MarshalOptions{EmitUnpopulated: true}.Marshal(m)
		if err != nil {
			return "error:" + err.Error()
		}
		return string(out)
	}
	return "error:unknown operation " + op
}

func main() {
	raw, err := os.ReadFile(os.Getenv("MOAT_PROTO_DESC"))
	if err != nil {
		fmt.Fprintln(os.Stderr, "protooracle:", err)
		os.Exit(1)
	}
	var set descriptorpb.FileDescriptorSet
	if err := proto.Unmarshal(raw, &set); err != nil {
		fmt.Fprintln(os.Stderr, "protooracle:", err)
		os.Exit(1)
	}
	reg, err := protodesc.NewFiles(&set)
	if err != nil {
		fmt.Fprintln(os.Stderr, "protooracle:", err)
		os.Exit(1)
	}
	files = reg

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.Split(in.Text(), "\t")
		var args []string
		for _, p := range parts[1:] {
			b, err := hex.DecodeString(p)
			if err != nil {
				fmt.Fprintln(os.Stderr, "protooracle: bad hex:", err)
				os.Exit(1)
			}
			args = append(args, string(b))
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(answer(parts[0], args))))
	}
}
