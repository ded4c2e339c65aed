// The floor a capture reader can reach: reads every record of a pcap with libpcap's
// pcap_next_ex and touches its bytes, nothing else. Used beside the full run by
// run_pipeline_bench.sh.
//
//   pcap_next_loop <capture>
#include <cstdint>
#include <cstdio>

#ifdef FLOWSIFT_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <capture>\n", argv[0]);
    return 2;
  }
#ifdef FLOWSIFT_HAVE_LIBPCAP
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(argv[1], err);
  if (!p) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  pcap_pkthdr* h;
  const u_char* data;
  std::uint64_t n = 0, bytes = 0, sum = 0;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
    ++n;
    bytes += h->caplen;
    if (h->caplen) sum += data[h->caplen - 1];  // keep the record's bytes in play
  }
  pcap_close(p);
  std::printf("packets %llu bytes %llu (check %llu)\n", (unsigned long long)n, (unsigned long long)bytes,
              (unsigned long long)sum);
  return rc == -1 ? 1 : 0;
#else
  std::fprintf(stderr, "built without libpcap\n");
  return 1;
#endif
}
