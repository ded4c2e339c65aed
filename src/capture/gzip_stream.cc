/*
 * Open wraps the input in an inflater and reads the first header; Read forwards to that inflater
 * or to a read-ahead over it, and keeps its failure and cut-short state.
 */
#include "capture/gzip_stream.h"

#include "capture/gzip_inflater.h"
#include "capture/gzip_read_ahead.h"

namespace capture {

GzipStream::GzipStream(std::unique_ptr<ByteStream> in) : in_(std::move(in)) {}

GzipStream::~GzipStream() = default;

bool GzipStream::Open(std::string& error) {
  auto inflater = std::make_unique<GzipInflater>(std::move(in_));
  if (!inflater->Open(error)) return false;
  // The read-ahead thread is used only when the input never waits; otherwise the inflater runs on
  // the caller's thread.
  if (inflater->ReadsWithoutWaiting()) source_ = InflateAhead(std::move(inflater));
  else source_ = std::move(inflater);
  return true;
}

std::ptrdiff_t GzipStream::Read(std::uint8_t* dst, std::size_t n) {
  if (!source_) return error_.empty() ? 0 : -1;
  const std::ptrdiff_t r = source_->Read(dst, n);
  if (r < 0) error_ = source_->error();
  if (r == 0) cut_short_ = source_->cut_short();
  return r;
}

}  // namespace capture
