# The SNMP message codec: round trips, hostile datagrams, known bytes and captures
# of net-snmp's own datagrams (kept with the fuzz seed corpus, each described beside it
# in fuzz/captures).
pellamy_unit_test(snmp_codec_test snmp_codec_test.cpp codec_captures.cpp LABELS codec
  DEFINITIONS PELLAMY_DECODER_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/decoder"
              PELLAMY_CODEC_CAPTURES="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/captures")
