// How a capture is read. Each field only buys speed and changes no output; the pipeline
// benchmark switches them off to measure what each one pays.
#pragma once

namespace capture {

struct ReadOptions {
  // A gzip capture inflated ahead hands its slabs to the reader instead of being copied out.
  bool gzip_pieces = true;
};

}  // namespace capture
