// DNS messages: an owning handle around the codec's packet, and the few operations the
// resolver, the handler chain and the server need. Every parse of outside bytes is
// checked; nothing here trusts a length it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

struct ldns_struct_pkt;

namespace velmora::engine::dns {

namespace asio = boost::asio;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeSuccess = 0;
inline constexpr std::uint8_t kRcodeFormatError = 1;
inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;
inline constexpr std::uint8_t kRcodeNotImplemented = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

// Answers larger than this never leave the server; also the EDNS0 size we advertise.
inline constexpr std::uint16_t kDefaultEdnsSize = 1232;
inline constexpr std::size_t kMaxMessageSize = 65535;

struct Question {
  std::string name;  // as written, with the trailing dot
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;
};

struct Record {
  std::string name;  // with the trailing dot
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  // A and AAAA: the address; CNAME: the target with its trailing dot.
  std::optional<asio::ip::address> address;
  std::string target;
};

class Message {
 public:
  Message();  // an empty message (no sections, id 0)
  ~Message();
  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Fails on anything the codec refuses ("bad DNS message: ...").
  static Result<Message> Parse(std::span<const std::uint8_t> bytes);
  // A recursion-desired query for one question.
  static Message Query(std::string_view name, std::uint16_t type, std::uint16_t klass = kClassIN);

  Message Clone() const;
  // Wire form with compressed names. With `limit`, records are dropped from the end
  // (additional, authority, then answer) and TC set until it fits.
  Result<std::vector<std::uint8_t>> Pack(std::size_t limit = kMaxMessageSize) const;

  std::uint16_t Id() const;
  void SetId(std::uint16_t id);
  bool Response() const;
  void SetResponse(bool on);
  std::uint8_t Opcode() const;
  std::uint8_t Rcode() const;
  void SetRcode(std::uint8_t rcode);
  bool Authoritative() const;
  void SetAuthoritative(bool on);
  bool RecursionDesired() const;
  bool RecursionAvailable() const;
  void SetRecursionAvailable(bool on);
  bool CheckingDisabled() const;
  bool Truncated() const;

  std::vector<Question> Questions() const;
  std::optional<Question> FirstQuestion() const;
  // Replaces the question section by the questions of `other`.
  void CopyQuestionFrom(const Message& other);

  std::vector<Record> Answers() const;
  std::size_t AnswerCount() const;
  std::size_t RecordCount() const;  // answer + authority + additional
  void AddAnswer(const Record& record);
  // An A or AAAA record (by the address's family) owned by the first question's name.
  void AddAnswerToQuestion(std::uint32_t ttl, const asio::ip::address& address);
  // Puts a CNAME record first in the answer section.
  void PrependAnswer(const Record& record);

  // Smallest TTL of all records (without the EDNS0 pseudo record); nullopt when none.
  std::optional<std::uint32_t> MinTTL() const;
  void SetAllTTL(std::uint32_t ttl);
  // Each TTL becomes at most `cap`.
  void CapTTL(std::uint32_t cap);

  bool HasEdns() const;
  std::uint16_t EdnsSize() const;  // 0 without EDNS0
  bool EdnsDO() const;
  void SetEdns(std::uint16_t size, bool dnssecOK);
  void ClearEdns();

  // "name type" key text of the first question, lower-cased; empty without a question.
  std::string QuestionKey() const;
  // Addresses of the A and AAAA records of the answer section.
  std::vector<asio::ip::address> AnswerAddresses() const;
  // The answer records as short text for logs ("1.2.3.4, example.net.").
  std::string AnswerSummary() const;

  ldns_struct_pkt* raw() const { return pkt_; }

 private:
  explicit Message(ldns_struct_pkt* pkt) : pkt_(pkt) {}
  ldns_struct_pkt* pkt_ = nullptr;
};

inline Message cloneValue(const Message& message) { return message.Clone(); }

// The reply skeleton of the handler chain: id, opcode, question and (for a standard
// query) the RD and CD bits echoed; success, authoritative, recursion available.
Message EmptyReply(const Message& query);
// As EmptyReply with rcode server failure and the query's flags echoed.
Message FailureReply(const Message& query);

std::string RcodeName(std::uint8_t rcode);
std::optional<std::uint8_t> RcodeFromName(std::string_view name);  // "server_failure" → 2
std::string TypeName(std::uint16_t type);
std::string LowerName(std::string_view name);
// The cache and single-flight key of a question, as Message::QuestionKey gives it, into
// `out` (replaced): "name type class" with the name lower-cased.
void MakeQuestionKey(std::string_view name, std::uint16_t type, std::uint16_t klass, std::string& out);
// Name without its trailing dot.
std::string_view TrimDot(std::string_view name);

}  // namespace velmora::engine::dns
