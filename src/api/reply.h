// How every console handler answers: JSON bodies, errors as {"error": ...},
// request bodies read with one cap and one strictness, and the helpers many
// handlers share (the client's address, the canonical text of an address).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::api {

inline constexpr size_t kSummaryBytes = 500;
// The first kSummaryBytes of s, not ending inside a character.
std::string_view cutSummary(std::string_view s);

// Answers 200 with body as JSON already encoded (taken over, not copied).
void okRaw(http::ResponseWriter& w, std::string body);

// Answers status with {"error": message} (compact, one line end). Headers
// set earlier stay.
void fail(http::ResponseWriter& w, int status, std::string_view message);

// Answers 200 with v as JSON indented by two blanks and one line end; an
// unencodable value is answered 500 with the encoder's text.
template <class T>
void ok(http::ResponseWriter& w, const T& v) {
  auto text = json::MarshalIndent(v);
  if (!text) return fail(w, http::kStatusInternalServerError, text.error().message());
  text->push_back('\n');
  okRaw(w, std::move(*text));
}

// As ok, for an answer that shows a secret once (a new token, a code
// enrolment): no cache may keep it.
template <class T>
void okSecret(http::ResponseWriter& w, const T& v) {
  w.header().Set("Cache-Control", "no-store");
  ok(w, v);
}

// Reads the body's first JSON value (within 1 MiB) into out, refusing keys
// out has no field for. On failure answers 400 "malformed request: ..." and
// returns false; the handler must then return.
template <class T>
bool readJSON(http::ResponseWriter& w, const http::Request& r, T& out) {
  auto st = json::ReadJSON(r.body, out);
  if (st) return true;
  fail(w, http::kStatusBadRequest, "malformed request: " + st.error().message());
  return false;
}

// The client's address: the peer's host, or, only for a loopback peer, the
// last element of X-Forwarded-For when it is a plain address (no zone).
std::string remoteAddr(const http::Request& r);

// The canonical range of an address or range a user typed: 192.0.2.7/32,
// 2001:db8::1/128, 192.0.2.0/24.
Result<std::string> canonical(std::string_view typed);
// A typed range (no zone, no blanks) as its network and length:
// 203.0.113.9/24 is 203.0.113.0/24; else "%q is not a range".
Result<std::string> netipParsePrefix(std::string_view typed);

// The audit detail of a change: v as compact JSON cut to its first 500
// bytes at a character boundary; "" when v cannot be encoded.
template <class T>
std::string summarise(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return "";
  return std::string(cutSummary(*text));
}

}  // namespace mw::api
