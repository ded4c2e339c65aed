// Inflating a gzip capture ahead of its reader, on a thread of its own.
#pragma once

#include <memory>

#include "capture/byte_stream.h"
#include "capture/gzip_inflater.h"

namespace capture {

// A stream of the bytes `inflater` gives, inflated ahead on a thread ("flowsift-gunzip") into
// slabs the reader copies from; the members' trailers
// are checked by the reader as it takes the bytes. When no thread can be had, the inflater itself, which then checks
// them.
std::unique_ptr<ByteStream> InflateAhead(std::unique_ptr<GzipInflater> inflater);

}  // namespace capture
