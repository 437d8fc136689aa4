// Just enough of the DNS wire format for the relay: checking that a message
// is well formed, reading its first question, building a server-failure
// reply, turning an answer into the reply to a given query, and cutting an
// answer down to a size. Names inside records are never rewritten: records
// are only kept or dropped whole from the end, and compression pointers
// only point backwards, so what is kept stays valid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::component::resolver::dnswire {

inline constexpr size_t kHeaderLen = 12;

struct Question {
  std::vector<uint8_t> name;  // uncompressed wire form, ending in the root label
  uint16_t type = 0;
  uint16_t cls = 0;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Layout {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t counts[4] = {};  // questions, answers, authority, additional
  std::optional<Question> first;
  size_t questionEnd = kHeaderLen;
  std::vector<size_t> recordEnds;  // end offset of every record, in order
};

runtime::Result<Layout> Parse(std::span<const uint8_t> msg);

// A reply to the query with the response code 2 (server failure).
std::vector<uint8_t> ServFail(const Layout& query);

// Makes answer the reply to query: identifier, response flag, opcode and,
// for a standard query, the recursion-desired and checking-disabled flags
// of the query; the answer's own response code stays. The answer must carry
// the query's first question as its only question.
runtime::Error MakeReply(std::vector<uint8_t>& answer, const Layout& query);

// Drops records from the end until the message fits limit, and sets the
// truncation flag when any was dropped.
void Truncate(std::vector<uint8_t>& msg, size_t limit);

}  // namespace zantor::component::resolver::dnswire
