// Names of the common link types, as the tcpdump link-type list gives them (LINKTYPE_ dropped).
#include <algorithm>
#include <iterator>

#include "capture/packet.h"

namespace capture {

namespace {

// One table row: a LINKTYPE_ number and its name with the prefix dropped.
struct LinkTypeEntry {
  std::uint32_t number;
  const char* name;
};

// In ascending order of number.
constexpr LinkTypeEntry kLinkTypeNames[] = {
    {0, "NULL"},
    {1, "ETHERNET"},
    {3, "AX25"},
    {6, "IEEE802_5"},
    {7, "ARCNET_BSD"},
    {8, "SLIP"},
    {9, "PPP"},
    {10, "FDDI"},
    {50, "PPP_HDLC"},
    {51, "PPP_ETHER"},
    {100, "ATM_RFC1483"},
    {101, "RAW"},
    {104, "C_HDLC"},
    {105, "IEEE802_11"},
    {107, "FRELAY"},
    {108, "LOOP"},
    {113, "LINUX_SLL"},
    {114, "LTALK"},
    {117, "PFLOG"},
    {119, "IEEE802_11_PRISM"},
    {122, "IP_OVER_FC"},
    {123, "SUNATM"},
    {127, "IEEE802_11_RADIOTAP"},
    {129, "ARCNET_LINUX"},
    {138, "APPLE_IP_OVER_IEEE1394"},
    {139, "MTP2_WITH_PHDR"},
    {140, "MTP2"},
    {141, "MTP3"},
    {142, "SCCP"},
    {143, "DOCSIS"},
    {144, "LINUX_IRDA"},
    {147, "USER0"},
    {163, "IEEE802_11_AVS"},
    {165, "BACNET_MS_TP"},
    {166, "PPP_PPPD"},
    {169, "GPRS_LLC"},
    {177, "LINUX_LAPD"},
    {187, "BLUETOOTH_HCI_H4"},
    {189, "USB_LINUX"},
    {192, "PPI"},
    {195, "IEEE802_15_4_WITHFCS"},
    {196, "SITA"},
    {197, "ERF"},
    {201, "BLUETOOTH_HCI_H4_WITH_PHDR"},
    {202, "AX25_KISS"},
    {203, "LAPD"},
    {204, "PPP_WITH_DIR"},
    {209, "IPMB_LINUX"},
    {215, "IEEE802_15_4_NONASK_PHY"},
    {220, "USB_LINUX_MMAPPED"},
    {227, "CAN_SOCKETCAN"},
    {228, "IPV4"},
    {229, "IPV6"},
    {230, "IEEE802_15_4_NOFCS"},
    {239, "NFLOG"},
    {240, "NETANALYZER"},
    {243, "MPEG_2_TS"},
    {249, "USBPCAP"},
    {251, "BLUETOOTH_LE_LL"},
    {252, "WIRESHARK_UPPER_PDU"},
    {253, "NETLINK"},
    {254, "BLUETOOTH_LINUX_MONITOR"},
    {256, "BLUETOOTH_LE_LL_WITH_PHDR"},
    {264, "PKTAP"},
    {276, "LINUX_SLL2"},
    {283, "IEEE802_15_4_TAP"},
};

}  // namespace

// Returns a string literal, so the pointer stays valid for the program's whole run and is not to
// be freed.
const char* LinkTypeName(std::uint32_t link_type) {
  // This is a binary search, so the table must stay in ascending order of number, or a name that
  // is present can be missed; lower_bound gives the first entry whose number is not below
  // link_type.
  const auto* it = std::lower_bound(std::begin(kLinkTypeNames), std::end(kLinkTypeNames), link_type,
                                    [](const LinkTypeEntry& e, std::uint32_t n) { return e.number < n; });
  // Landing on an entry is not a match. For 106 the search stops at 107 (FRELAY), whose number
  // differs, so the result is "unknown". Past the last entry, as for 300, the iterator is the end,
  // so the result is also "unknown".
  return it != std::end(kLinkTypeNames) && it->number == link_type ? it->name : "unknown";
}

}  // namespace capture
