// The X-ARF download: one document per address, packed into a ZIP archive
// that libarchive writes as a stream (Deflate, no seeking: sizes follow each
// entry), or one bare document.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include "api/report.h"
#include "api/report_internal.h"
#include "http/heap.h"
#include "xarf/xarf.h"

namespace mw::api {

namespace {

// Where the README sends a reader to learn the format.
constexpr std::string_view kXARFProject = "https://github.com/abusix/xarf";

// Each entry takes and frees the compressor's state (about 256 KiB) and its
// document, while what stays (the archive's directory, kept to its end; the
// database's page cache filling again) lands between the freed pieces:
// without a trim now and then resident memory grows several times faster
// than the heap in use.
constexpr int kTrimLookEvery = 256;  // entries
constexpr size_t kTrimAfterGrowth = size_t{2} << 20;
constexpr auto kTrimGap = std::chrono::milliseconds(500);

class reportXARF : public reportWriter {
 public:
  reportXARF(reportSink out, const reportMeta& m, const xarf::Context& ctx, bool single)
      : ctx_(ctx), m_(m), w_(std::move(out), 4096), single_(single) {
    if (single_) return;
    zw_ = archive_write_new();
    // Unblocked: every byte the archive makes goes to our buffer at once,
    // so a flush can push it.
    if (archive_write_set_format_zip(zw_) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(zw_) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(zw_, 0) != ARCHIVE_OK ||
        archive_write_open2(zw_, this, nullptr, &reportXARF::put, nullptr, nullptr) != ARCHIVE_OK) {
      archive_write_free(zw_);
      zw_ = nullptr;
      return;
    }
    add("README.txt", readme());
  }
  ~reportXARF() override {
    if (zw_) archive_write_free(zw_);
  }
  reportXARF(const reportXARF&) = delete;
  reportXARF& operator=(const reportXARF&) = delete;

  void row(const store::Sanction& s) override {
    if (!cur_.empty() && s.Value != cur_) emit();
    cur_ = s.Value;
    pending_.push_back(s);
  }
  void flush() override { w_.push(); }
  void end() override {
    emit();
    if (single_ && count_ == 0) w_.buf() += "{\"error\":\"no sanction in the window\"}\n";
    if (zw_) {
      archive_write_close(zw_);
      archive_write_free(zw_);
      zw_ = nullptr;
    }
    w_.push();
  }
  bool failed() const override { return w_.failed(); }

 private:
  static la_ssize_t put(struct archive*, void* self, const void* buf, size_t n) {
    auto* x = static_cast<reportXARF*>(self);
    x->w_.buf().append(static_cast<const char*>(buf), n);
    x->w_.spill();
    // A client that left is the caller's to notice (failed); the archive
    // itself always goes on.
    return static_cast<la_ssize_t>(n);
  }

  std::string readme() const {
    return reportHead(m_) + "\nOne X-ARF v4 document per address (" + std::string(kXARFProject) +
           "): attach a document to your report to the network's abuse desk, or feed them to tooling that reads "
           "X-ARF. Each carries the log lines that convicted the address, base64-encoded, with a SHA-256 of them.\n" +
           std::to_string(m_.Count) + " sanction(s), " + std::to_string(m_.Address) + " address(es).\n";
  }

  // One Deflate entry without a modification time; false when it cannot
  // be made (the document is then left out).
  bool add(const std::string& name, const std::string& bytes) {
    if (!zw_) return false;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    bool made = archive_write_header(zw_, e) == ARCHIVE_OK;
    if (made) {
      archive_write_data(zw_, bytes.data(), bytes.size());
      archive_write_finish_entry(zw_);
    }
    archive_entry_free(e);
    return made;
  }

  void emit() {
    if (pending_.empty()) return;
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const store::Sanction& a, const store::Sanction& b) { return a.Start < b.Start; });
    auto doc = xarf::Report(ctx_, pending_);
    pending_.clear();
    if (!doc) return;
    ++count_;
    std::string text = xarf::Encode(*doc);
    if (single_) {
      w_.buf() += text;
      w_.spill();
    } else {
      add(xarf::FileName(cur_), text);
      trim_.Step();
    }
  }

  const xarf::Context& ctx_;
  reportMeta m_;
  outBuffer w_;
  archive* zw_ = nullptr;  // none in single mode
  bool single_;
  std::string cur_;  // the value whose sanctions are collected
  std::vector<store::Sanction> pending_;
  int64_t count_ = 0;  // documents written
  http::HeapTrimmer trim_{kTrimLookEvery, kTrimAfterGrowth, kTrimGap};
};

}  // namespace

std::unique_ptr<reportWriter> newReportXARF(reportSink out, const reportMeta& m, const xarf::Context& ctx,
                                            bool single) {
  return std::make_unique<reportXARF>(std::move(out), m, ctx, single);
}

}  // namespace mw::api
