// The store messages that tests send a master, written from the protocol's layouts, and
// what a test reads back of a store.
#pragma once

#include "ZOKStoreImpl.h"
#include "ZOKStoreProtocol.h"
#include "ZOKTimestampValue.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ZOK::test {

// u32 length and the bytes.
std::string lengthPrefixed(std::string const& text);
std::string opcodeByte(StoreOpcode opcode);
// A value in self-contained form, and the -1 of none (a deletion in a write).
std::string selfContained(std::string const& value);
std::string noValue();
std::string headerBytes(StoreHeader const& header);

// valueForm: selfContained or noValue.
std::string putRequest(uint32_t slot, uint64_t key, std::string const& valueForm, bool answer);
std::string getRequest(uint32_t slot, uint64_t key, TimestampValue at);
// Entries: key and value form, in key order.
std::string commitRequest(uint32_t slot, std::vector<std::pair<uint64_t, std::string>> const& entries,
                          bool deleteOthers, bool answer);
std::string releaseRequest(StoreOpcode opcode, uint32_t slot);
std::string rollbackRequest(TimestampValue target);

// The current value of each key, deleted and absent keys left out.
std::map<uint64_t, std::string> storeContents(StoreImpl& store);
// The store's history stream.
std::string historyStream(StoreImpl& store);

} // namespace ZOK::test
