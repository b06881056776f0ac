#include "platform/snmp_codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/last_error.h"

namespace {

TEST(SnmpCodec, GetNextRequestBytes) {
  uint32_t prefix[] = {1, 3, 6, 1, 4, 1, 121};
  uint8_t community[] = {'p', 'u', 'b', 'l', 'i', 'c'};
  RFC1157VarBind binding{};
  binding.name = {7, prefix};
  binding.value.asnType = ASN_NULL;
  SnmpMessage m{};
  m.version = SNMP_VERSION_1;
  m.community = {community, 6, 0};
  m.pduType = SNMP_PDU_GETNEXT;
  m.requestId = 1;
  m.bindings = {&binding, 1};
  std::vector<uint8_t> out;
  ASSERT_TRUE(snmpMessageEncode(m, &out));
  const std::vector<uint8_t> expected = {0x30, 0x24, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',
                                         'l',  'i',  'c',  0xA1, 0x17, 0x02, 0x01, 0x01, 0x02, 0x01,
                                         0x00, 0x02, 0x01, 0x00, 0x30, 0x0C, 0x30, 0x0A, 0x06, 0x06,
                                         0x2B, 0x06, 0x01, 0x04, 0x01, 0x79, 0x05, 0x00};
  EXPECT_EQ(expected, out);
  SnmpMessage back{};
  ASSERT_TRUE(snmpMessageDecode(out.data(), out.size(), &back));
  EXPECT_EQ(SNMP_PDU_GETNEXT, back.pduType);
  ASSERT_EQ(1u, back.bindings.len);
  EXPECT_EQ(7u, back.bindings.list[0].name.idLength);
  EXPECT_EQ(121u, back.bindings.list[0].name.ids[6]);
  snmpMessageRelease(&back);
  out.pop_back();
  EXPECT_FALSE(snmpMessageDecode(out.data(), out.size(), &back));
  EXPECT_EQ(static_cast<uint32_t>(EBADMSG), getLastErrorCode());
}

}  // namespace
