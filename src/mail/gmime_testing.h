// Reads a composed message back with GMime, as a mail reader would, for the
// tests of everything that writes mail. Tests only.
#pragma once

#include <gmime/gmime.h>

#include <map>
#include <string>
#include <vector>

namespace mw::mail::testing {

// Parses the raw bytes of one message into plain structs, so a test can compare decoded text
// instead of wire format. Read initialises GMime, builds the message from a memory stream, copies
// out the envelope fields and top-level headers, then has Leaves walk the MIME tree. Leaves calls
// Decoded for the content of each part it keeps. Strings are copied throughout, so results outlive
// the GMime objects.
struct ReadPart {
  std::string type;      // "text/plain"
  std::string encoding;  // Content-Transfer-Encoding as written
  std::string filename;
  std::string content;  // decoded
};

// When parsing gives no message, ok stays false and the other fields stay empty.
struct ReadMessage {
  bool ok = false;
  std::string subject;  // decoded
  std::string from;
  std::vector<std::string> to;                 // addresses
  std::string message_id;                      // without angle brackets, as GMime gives it
  std::map<std::string, std::string> headers;  // top-level headers by name (last wins)
  std::vector<ReadPart> parts;                 // leaf parts in order
};

namespace internal {
inline void InitGMime() {
  // The static's initialiser runs g_mime_init once per process, even when several threads call
  // Read at the same time.
  static bool done = [] {
    g_mime_init();
    return true;
  }();
  (void)done;
}

// Writing the wrapper to a stream undoes the transfer encoding, so base64 or quoted-printable
// arrives here as the original bytes. A part with no content gives an empty string.
inline std::string Decoded(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (w == nullptr) return "";
  GMimeStream* ms = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, ms);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(ms));
  // The stream owns the byte array, so the copy must come before the unref.
  std::string out(reinterpret_cast<const char*>(a->data), a->len);
  g_object_unref(ms);
  return out;
}

// Depth first, so nested multiparts flatten into reading order: mixed(alternative(text, html),
// file) gives text, html, file.
inline void Leaves(GMimeObject* o, std::vector<ReadPart>& out) {
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      Leaves(g_mime_multipart_get_part(mp, i), out);
    }
    return;
  }
  // An object that is neither a multipart nor a plain part, such as an embedded message, is
  // skipped.
  if (!GMIME_IS_PART(o)) return;
  GMimePart* p = GMIME_PART(o);
  ReadPart rp;
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (ct != nullptr) {
    rp.type = std::string(g_mime_content_type_get_media_type(ct)) + "/" +
              g_mime_content_type_get_media_subtype(ct);
  }
  if (const char* e = g_mime_object_get_header(o, "Content-Transfer-Encoding")) rp.encoding = e;
  if (const char* f = g_mime_part_get_filename(p)) rp.filename = f;
  rp.content = Decoded(p);
  out.push_back(std::move(rp));
}
}  // namespace internal

// The getters lend their objects: only the message, parser and stream are unreferenced here, plus
// the formatted From string, which is the caller's to free.
inline ReadMessage Read(const std::string& raw) {
  internal::InitGMime();
  ReadMessage out;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  if (m != nullptr) {
    out.ok = true;
    if (const char* subj = g_mime_message_get_subject(m)) out.subject = subj;
    if (InternetAddressList* l = g_mime_message_get_from(m)) {
      // FALSE asks for the readable form, with display names not encoded for a header.
      char* t = internet_address_list_to_string(l, nullptr, FALSE);
      if (t != nullptr) out.from = t;
      g_free(t);
    }
    if (InternetAddressList* l = g_mime_message_get_to(m)) {
      for (int i = 0; i < internet_address_list_length(l); ++i) {
        InternetAddress* a = internet_address_list_get_address(l, i);
        // Only direct mailboxes count; an address group in To is passed over, members included.
        if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
          out.to.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        }
      }
    }
    if (const char* id = g_mime_message_get_message_id(m)) out.message_id = id;
    GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(m));
    for (int i = 0; i < g_mime_header_list_get_count(hl); ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
      const char* v = g_mime_header_get_value(h);
      out.headers[g_mime_header_get_name(h)] = v != nullptr ? v : "";
    }
    if (GMimeObject* body = g_mime_message_get_mime_part(m)) internal::Leaves(body, out.parts);
    g_object_unref(m);
  }
  g_object_unref(parser);
  g_object_unref(s);
  return out;
}

}  // namespace mw::mail::testing
