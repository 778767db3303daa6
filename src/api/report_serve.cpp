// Report delivery: the download headers, the writer of the format, and the
// rows of the caller's source fed to it on a producer of its own, flushed in
// steady pieces and cut short by a store failure or a client that left.
#include <unordered_map>

#include "api/report.h"
#include "api/reply.h"
#include "api/server.h"
#include "http/download.h"
#include "xarf/xarf.h"

namespace mw::api {

namespace {

// The bytes a download gathers before they go to its connection.
constexpr size_t kReportPiece = 64 << 10;

}  // namespace

// A name that matches no branch gets JSON, so the format has to be checked beforehand, as
// reportOptionsOf does; ctx and single matter to X-ARF alone.
std::unique_ptr<reportWriter> newReportWriter(std::string_view format, reportSink out, const reportMeta& m,
                                              const xarf::Context& ctx, bool single) {
  if (format == "csv") return newReportCSV(std::move(out), m);
  if (format == "txt") return newReportText(std::move(out), m);
  if (format == "list") return newReportList(std::move(out), m);
  if (format == "xarf") return newReportXARF(std::move(out), m, ctx, single);
  return newReportJSON(std::move(out), m);
}

std::string reportContentType(std::string_view format, bool single) {
  if (format == "csv") return "text/csv; charset=utf-8";
  if (format == "txt" || format == "list") return "text/plain; charset=utf-8";
  if (format == "xarf" && !single) return "application/zip";
  return "application/json; charset=utf-8";
}

// A plain address list needs equal addresses side by side to write each once; with fields it has a
// line per sanction and can take them ungrouped.
bool reportGrouped(std::string_view format, const reportMeta& m) {
  return format == "txt" || format == "xarf" || (format == "list" && m.Fields.empty());
}

// Counts a row only once the writer has taken it, so the row that finds the client gone is left
// out of rows. The error the sink returns is what tells the source to stop.
Status reportRun(reportWriter& w, const rowSource& src, bool grouped, const std::function<void()>& flush_response,
                 int64_t& rows) {
  rows = 0;
  auto gone = [] { return Fail("the client took no more of the file"); };
  Status st = src(grouped, [&](const store::Sanction& s) -> Status {
    w.row(s);
    if (w.failed()) return gone();
    if (++rows % kReportFlushEvery == 0) {
      w.flush();
      if (w.failed()) return gone();
      if (flush_response) flush_response();
    }
    return {};
  });
  // Runs after an error too, so rows the writer still holds come out ahead of any note the caller
  // adds.
  w.end();
  return st;
}

// Holds sink by reference, so the sink must outlive the returned function. The shared map gives
// copies of that function one cache, and name is asked once per distinct agent.
std::function<Status(store::Sanction)> shownRows(const rowSink& sink,
                                                 std::function<std::string(std::string_view host)> name) {
  auto shown = std::make_shared<std::unordered_map<std::string, std::string>>();
  return [&sink, name = std::move(name), shown](store::Sanction s) {
    auto it = shown->find(s.Agent);
    if (it == shown->end()) it = shown->emplace(s.Agent, name(s.Agent)).first;
    s.Agent = it->second;
    return sink(s);
  };
}

std::string cutShortNote(const Error& err) { return "\n[cut short: " + err.message() + "]\n"; }

// On nullopt the 400 answer is already written, so the caller has only to return.
std::optional<xarf::Context> Server::xarfReady(http::ResponseWriter& w, const timeutil::Time& t) {
  xarf::Context ctx = xarfContextOf(0, t);
  if (ctx.Who.Org.empty() || ctx.Who.Contact.empty() || ctx.Who.Domain.empty()) {
    fail(w, http::kStatusBadRequest,
         "an X-ARF report names who sends it: set the organisation, abuse contact and domain under Settings → "
         "General → Mail (reporter: in controller.yaml)");
    return std::nullopt;
  }
  return ctx;
}

void Server::serveReport(http::ResponseWriter& w, const http::Request& r, const std::string& file,
                         const std::string& format, const reportMeta& m, const xarf::Context* ctx, bool single,
                         rowSource src, reportDone done) {
  w.header().Set("Content-Disposition", "attachment; filename=\"" + file + "\"");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", reportContentType(format, single));
  struct job {
    std::string format;
    reportMeta m;
    xarf::Context ctx;
    bool single;
    rowSource src;
    reportDone done;
  };
  // The download's callback can run after this call has returned, so it owns copies of what it
  // needs; a null ctx becomes an empty one.
  auto j = std::make_shared<job>(job{format, m, ctx ? *ctx : xarf::Context{}, single, std::move(src),
                                     std::move(done)});
  j->ctx.Lines = m.Lines;
  http::DownloadOptions opt;
  opt.idle = downloadIdle;
  opt.slots = &downloadSlots;
  opt.group = &downloads;
  http::Download(
      w, r,
      [j](http::DownloadPipe& pipe) {
        // The writer's pushes gathered into pieces of kReportPiece for the
        // pipe, which hands each piece to the connection at once: a 4 KiB
        // push each would cost the connection a turn on another thread.
        std::string piece;
        bool open = true;
        auto send = [&pipe, &piece, &open] {
          // A failed write turns open off for good; the next push is then refused, which ends the
          // row source through reportRun.
          if (open && !piece.empty()) open = pipe.Write(piece);
          piece.clear();
        };
        auto wr = newReportWriter(
            j->format,
            [&](std::string_view b) {
              if (!open) return false;
              piece.append(b);
              // Sixteen pushes of 4096 bytes make the 65536 that send a piece off.
              if (piece.size() >= kReportPiece) send();
              return open;
            },
            j->m, j->ctx, j->single);
        int64_t rows = 0;
        // send doubles as the response flush, so rows go out at each flush point even when the
        // piece is below its size.
        Status st = reportRun(*wr, j->src, reportGrouped(j->format, j->m), send, rows);
        send();
        // The body is already on its way under a 200, so a failure can only be told at its end,
        // after the last partial piece.
        if (!st) pipe.Write(cutShortNote(st.error()));
        if (j->done) j->done(st, rows);
      },
      opt);
}

}  // namespace mw::api
