#pragma once
// The disk queue record of one batch: the batch's protobuf encoding followed
// by one 0x00 byte. The batch is decoded from all bytes but the last, so zero
// bytes inside the encoding come back whole.

#include <cstddef>
#include <string>

#include "Ostrane.pb.h"

namespace ostrane {

std::string encode_record(const tolvan::ostrane::Messages& batch);

// False (and `batch` unusable) when the record is too short or its batch does
// not decode.
bool decode_record(const char* record, size_t length, tolvan::ostrane::Messages* batch);

}  // namespace ostrane
