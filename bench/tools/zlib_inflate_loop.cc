// The floor of reading a gzip capture with zlib: inflates every member of a gzip file into a
// reused buffer and touches the output, nothing else. flowsift's whole run over the same file is
// compared with it.
//
//   zlib_inflate_loop <file.gz>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file.gz>\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // The sizes flowsift reads with: 256 KiB of compressed input, 1 MiB of output at a time.
  std::vector<unsigned char> in(256 << 10), out(1 << 20);
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return 1;
  std::uint64_t total = 0, sum = 0;
  int rc = Z_OK;
  bool eof = false;
  while (!eof || zs.avail_in > 0) {
    if (zs.avail_in == 0) {
      const ssize_t k = ::read(fd, in.data(), in.size());
      if (k < 0) {
        std::perror("read");
        return 1;
      }
      if (k == 0) {
        eof = true;
        continue;
      }
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(k);
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = out.size() - zs.avail_out;
    total += got;
    if (got) sum += out[got - 1];  // keep the output in play
    if (rc == Z_STREAM_END) {
      inflateReset(&zs);  // a further member may follow
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::fprintf(stderr, "inflate: %s\n", zs.msg ? zs.msg : "error");
      return 1;
    }
  }
  inflateEnd(&zs);
  ::close(fd);
  std::printf("bytes %llu (check %llu)\n", (unsigned long long)total, (unsigned long long)sum);
  return 0;
}
