#include "engine/dns/message.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

#include <ldns/ldns.h>

#include "engine/dns/wire.h"

namespace velmora::engine::dns {

namespace {

// ldns returns its texts in malloc'd buffers, so they must be released with free and not with
// delete.
struct FreeChars {
  void operator()(char* p) const { std::free(p); }
};
using Chars = std::unique_ptr<char, FreeChars>;

// Returns an owned copy, so the text outlives the packet. A null rdata and a failed conversion
// both give an empty string.
std::string rdfText(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_DNAME) {
    // Much cheaper than the codec's printf-based writer, and names are read on every query.
    std::string text;
    wire::NameText(std::span(ldns_rdf_data(rdf), ldns_rdf_size(rdf)), text);
    return text;
  }
  Chars text(ldns_rdf2str(rdf));
  return text ? std::string(text.get()) : std::string();
}

// Maps 0, 1 and 2 to answer, authority and additional, the order on the wire. The list still
// belongs to the packet.
ldns_rr_list* section(ldns_pkt* pkt, int i) {
  switch (i) {
    case 0: return ldns_pkt_answer(pkt);
    case 1: return ldns_pkt_authority(pkt);
    default: return ldns_pkt_additional(pkt);
  }
}

// Must stay in the order of section(), because syncCounts uses one index for both.
constexpr ldns_pkt_section kSections[] = {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY, LDNS_SECTION_ADDITIONAL};

// ldns writes the header counts from these fields and not from the lists, so a stale count would
// make a packed message disagree with its own body.
void syncCounts(ldns_pkt* pkt) {
  ldns_pkt_set_qdcount(pkt, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_question(pkt))));
  for (int i = 0; i < 3; ++i) {
    ldns_pkt_set_section_count(pkt, kSections[i], static_cast<uint16_t>(ldns_rr_list_rr_count(section(pkt, i))));
  }
}

// One generator per thread needs no lock. The cast keeps the low 16 bits of its output.
std::uint16_t randomId() {
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint16_t>(gen());
}

// The address, when set, decides the rdata and its family; otherwise the target is written as a
// domain name, with an empty one taken as the root. The type is copied as given, so the caller
// must make it match. Returns null when a name cannot be parsed, else a record the caller owns.
ldns_rr* makeRecord(const Record& record) {
  ldns_rdf* owner = ldns_dname_new_frm_str(record.name.empty() ? "." : record.name.c_str());
  if (owner == nullptr) return nullptr;
  ldns_rdf* data = nullptr;
  if (record.address && record.address->is_v4()) {
    auto bytes = record.address->to_v4().to_bytes();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data());
  } else if (record.address) {
    auto bytes = record.address->to_v6().to_bytes();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data());
  } else {
    data = ldns_dname_new_frm_str(record.target.empty() ? "." : record.target.c_str());
  }
  if (data == nullptr) {
    // No record owns the name yet, so it has to be freed here.
    ldns_rdf_deep_free(owner);
    return nullptr;
  }
  ldns_rr* rr = ldns_rr_new();
  // ldns stores the pointers passed to it, so from here the owner name, and below the rdata,
  // belong to the record and go away with it.
  ldns_rr_set_owner(rr, owner);
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(record.type));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, record.ttl);
  ldns_rr_push_rdf(rr, data);
  return rr;
}

// Copies ldns's malloc'd buffer into a vector, so callers have nothing to free by hand.
Result<std::vector<std::uint8_t>> packRaw(const ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&wire, pkt, &size);
  if (status != LDNS_STATUS_OK) {
    std::free(wire);
    return failf("pack DNS message: {}", ldns_get_errorstr_by_id(status));
  }
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

// Keeps the first `keep` records in section order; drops the rest.
void keepRecords(ldns_pkt* pkt, std::size_t keep) {
  // With 2 answers, 1 authority and 3 additional records, keep = 4 passes over the first two
  // sections, which leaves 4 - 2 - 1 = 1, and then pops the additional list down to 1 record. Once
  // a section has been cut, keep is 0 and the sections after it are emptied.
  for (int i = 0; i < 3; ++i) {
    ldns_rr_list* list = section(pkt, i);
    const std::size_t count = ldns_rr_list_rr_count(list);
    if (keep >= count) {
      keep -= count;
      continue;
    }
    while (ldns_rr_list_rr_count(list) > keep) ldns_rr_free(ldns_rr_list_pop_rr(list));
    keep = 0;
  }
  syncCounts(pkt);
}

}  // namespace

Message::Message() : pkt_(ldns_pkt_new()) {}
Message::~Message() {
  if (pkt_ != nullptr) ldns_pkt_free(pkt_);
}
// The source is left with a null packet, so the two destructors do not free the same one.
Message::Message(Message&& other) noexcept : pkt_(std::exchange(other.pkt_, nullptr)) {}
Message& Message::operator=(Message&& other) noexcept {
  // Without this check a self-assignment would free the packet it is about to keep.
  if (this != &other) {
    if (pkt_ != nullptr) ldns_pkt_free(pkt_);
    pkt_ = std::exchange(other.pkt_, nullptr);
  }
  return *this;
}

// A DNS header is 12 bytes, so shorter input is refused before ldns sees it. On success the
// returned Message owns the packet; on failure a partly built one is freed.
Result<Message> Message::Parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return fail("bad DNS message: shorter than its header");
  if (bytes.size() > kMaxMessageSize) return fail("bad DNS message: too long");
  ldns_pkt* pkt = nullptr;
  const ldns_status status = ldns_wire2pkt(&pkt, bytes.data(), bytes.size());
  if (status != LDNS_STATUS_OK || pkt == nullptr) {
    if (pkt != nullptr) ldns_pkt_free(pkt);
    return failf("bad DNS message: {}", ldns_get_errorstr_by_id(status));
  }
  return Message(pkt);
}

Message Message::Query(std::string_view name, std::uint16_t type, std::uint16_t klass) {
  std::string text(name);
  if (text.empty() || text.back() != '.') text.push_back('.');
  ldns_rdf* owner = ldns_dname_new_frm_str(text.c_str());
  if (owner == nullptr) owner = ldns_dname_new_frm_str(".");
  ldns_pkt* pkt =
      ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), static_cast<ldns_rr_class>(klass), LDNS_RD);
  ldns_pkt_set_id(pkt, randomId());
  return Message(pkt);
}

Message Message::Clone() const { return Message(ldns_pkt_clone(pkt_)); }

// A message that fits is returned as it is, without TC. Otherwise trial clones are cut and
// measured, which leaves this message unchanged. Names are compressed, so the size after a cut
// cannot be summed from the records and each trial is packed for real.
Result<std::vector<std::uint8_t>> Message::Pack(std::size_t limit) const {
  auto full = packRaw(pkt_);
  if (!full || full->size() <= limit) return full;
  // Largest prefix of the records that fits, found by halving.
  std::size_t lo = 0, hi = RecordCount();
  std::vector<std::uint8_t> best;
  // lo is a number of records known to fit, or 0 while none has been tried with success, and best
  // holds the packed form for lo. So nothing needs packing again after the loop.
  while (lo < hi) {
    // Rounding up makes lo advance: with lo = 3 and hi = 4, rounding down would give mid = 3 again
    // and again. With 5 records of which 3 fit, mid = 3 fits, mid = 4 does not, and the loop ends
    // at lo = hi = 3.
    const std::size_t mid = (lo + hi + 1) / 2;
    ldns_pkt* trial = ldns_pkt_clone(pkt_);
    keepRecords(trial, mid);
    ldns_pkt_set_tc(trial, true);
    auto packed = packRaw(trial);
    ldns_pkt_free(trial);
    if (!packed) return packed;
    if (packed->size() <= limit) {
      lo = mid;
      best = std::move(*packed);
    } else {
      hi = mid - 1;
    }
  }
  // mid is at least 1, so the loop does not try zero records. That case is left for here, when not
  // even the first record fits or there was none to drop.
  if (best.empty()) {
    ldns_pkt* trial = ldns_pkt_clone(pkt_);
    keepRecords(trial, 0);
    ldns_pkt_set_tc(trial, true);
    auto packed = packRaw(trial);
    ldns_pkt_free(trial);
    if (!packed) return packed;
    if (packed->size() > limit) return fail("pack DNS message: question alone exceeds the size limit");
    best = std::move(*packed);
  }
  return best;
}

std::uint16_t Message::Id() const { return ldns_pkt_id(pkt_); }
void Message::SetId(std::uint16_t id) { ldns_pkt_set_id(pkt_, id); }
bool Message::Response() const { return ldns_pkt_qr(pkt_); }
void Message::SetResponse(bool on) { ldns_pkt_set_qr(pkt_, on); }
std::uint8_t Message::Opcode() const { return static_cast<std::uint8_t>(ldns_pkt_get_opcode(pkt_)); }
std::uint8_t Message::Rcode() const { return static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt_)); }
// Sets the four rcode bits of the header. The extended rcode of EDNS0 is a separate field, which
// ClearEdns resets.
void Message::SetRcode(std::uint8_t rcode) { ldns_pkt_set_rcode(pkt_, rcode); }
bool Message::Authoritative() const { return ldns_pkt_aa(pkt_); }
void Message::SetAuthoritative(bool on) { ldns_pkt_set_aa(pkt_, on); }
bool Message::RecursionDesired() const { return ldns_pkt_rd(pkt_); }
bool Message::RecursionAvailable() const { return ldns_pkt_ra(pkt_); }
void Message::SetRecursionAvailable(bool on) { ldns_pkt_set_ra(pkt_, on); }
bool Message::CheckingDisabled() const { return ldns_pkt_cd(pkt_); }
bool Message::Truncated() const { return ldns_pkt_tc(pkt_); }

std::vector<Question> Message::Questions() const {
  std::vector<Question> out;
  const ldns_rr_list* list = ldns_pkt_question(pkt_);
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    out.push_back(Question{rdfText(ldns_rr_owner(rr)), static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
                           static_cast<std::uint16_t>(ldns_rr_get_class(rr))});
  }
  return out;
}

// A message may have an empty question section, so callers must check the result before they
// dereference it.
std::optional<Question> Message::FirstQuestion() const {
  const ldns_rr_list* list = ldns_pkt_question(pkt_);
  if (ldns_rr_list_rr_count(list) == 0) return std::nullopt;
  const ldns_rr* rr = ldns_rr_list_rr(list, 0);
  return Question{rdfText(ldns_rr_owner(rr)), static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
                  static_cast<std::uint16_t>(ldns_rr_get_class(rr))};
}

// The questions are cloned because both messages free their own packet. The clone is made before
// the old list is freed, and the old list must be fetched first, since the ldns setter replaces
// the pointer without freeing it.
void Message::CopyQuestionFrom(const Message& other) {
  ldns_rr_list* old = ldns_pkt_question(pkt_);
  ldns_pkt_set_question(pkt_, ldns_rr_list_clone(ldns_pkt_question(other.pkt_)));
  if (old != nullptr) ldns_rr_list_deep_free(old);
  syncCounts(pkt_);
}

// Reads the first rdata field of each record. Types other than A, AAAA and CNAME still give an
// entry with name, type and TTL, but with no address and an empty target.
std::vector<Record> Message::Answers() const {
  std::vector<Record> out;
  const ldns_rr_list* list = ldns_pkt_answer(pkt_);
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    Record record;
    record.name = rdfText(ldns_rr_owner(rr));
    record.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    record.ttl = ldns_rr_ttl(rr);
    const ldns_rdf* data = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
    if (data != nullptr) {
      // The size checks here and below protect the fixed-size copies: 4 bytes for A, 16 for AAAA.
      // A record of another size keeps its address unset.
      if (record.type == kTypeA && ldns_rdf_size(data) == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), ldns_rdf_data(data), 4);
        record.address = asio::ip::address_v4(bytes);
      } else if (record.type == kTypeAAAA && ldns_rdf_size(data) == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), ldns_rdf_data(data), 16);
        record.address = asio::ip::address_v6(bytes);
      } else if (record.type == kTypeCNAME) {
        record.target = rdfText(data);
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::size_t Message::AnswerCount() const { return ldns_rr_list_rr_count(ldns_pkt_answer(pkt_)); }

// ldns keeps EDNS0 data in packet fields and not in the additional list, so it is not counted and
// Pack does not drop it with the records.
std::size_t Message::RecordCount() const {
  std::size_t n = 0;
  for (int i = 0; i < 3; ++i) n += ldns_rr_list_rr_count(section(pkt_, i));
  return n;
}

// A record that makeRecord cannot build is left out without an error. ldns_pkt_push_rr raises the
// section count itself, so syncCounts is not needed.
void Message::AddAnswer(const Record& record) {
  if (ldns_rr* rr = makeRecord(record)) ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
}

// Does nothing when there is no question, as the record would have no owner name.
void Message::AddAnswerToQuestion(std::uint32_t ttl, const asio::ip::address& address) {
  const ldns_rr_list* questions = ldns_pkt_question(pkt_);
  if (ldns_rr_list_rr_count(questions) == 0) return;
  ldns_rdf* data = nullptr;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data());
  }
  if (data == nullptr) return;
  ldns_rr* rr = ldns_rr_new();
  // The question record keeps its own name, so the answer needs a clone; sharing the pointer would
  // free it twice.
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(ldns_rr_list_rr(questions, 0))));
  ldns_rr_set_type(rr, address.is_v4() ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_push_rdf(rr, data);
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
}

// ldns appends at the end of a list, so a new list is started with this record and the old ones
// are placed behind it. The packet does not see these pushes, hence the syncCounts at the end.
void Message::PrependAnswer(const Record& record) {
  ldns_rr* rr = makeRecord(record);
  if (rr == nullptr) return;
  ldns_rr_list* list = ldns_rr_list_new();
  ldns_rr_list_push_rr(list, rr);
  ldns_rr_list* old = ldns_pkt_answer(pkt_);
  if (old != nullptr) {
    ldns_rr_list_cat(list, old);
    ldns_rr_list_free(old);  // the records now belong to `list`
  }
  ldns_pkt_set_answer(pkt_, list);
  syncCounts(pkt_);
}

// A TTL of 0 is a real minimum, so an optional is needed to tell it from a message without
// records.
std::optional<std::uint32_t> Message::MinTTL() const {
  std::optional<std::uint32_t> min;
  for (int i = 0; i < 3; ++i) {
    const ldns_rr_list* list = section(pkt_, i);
    for (size_t j = 0; j < ldns_rr_list_rr_count(list); ++j) {
      const std::uint32_t ttl = ldns_rr_ttl(ldns_rr_list_rr(list, j));
      if (!min || ttl < *min) min = ttl;
    }
  }
  return min;
}

void Message::SetAllTTL(std::uint32_t ttl) {
  for (int i = 0; i < 3; ++i) {
    ldns_rr_list* list = section(pkt_, i);
    for (size_t j = 0; j < ldns_rr_list_rr_count(list); ++j) ldns_rr_set_ttl(ldns_rr_list_rr(list, j), ttl);
  }
}

// Lowers TTLs but does not raise them: a cap of 60 turns 300 into 60 and leaves 30 alone.
void Message::CapTTL(std::uint32_t cap) {
  for (int i = 0; i < 3; ++i) {
    ldns_rr_list* list = section(pkt_, i);
    for (size_t j = 0; j < ldns_rr_list_rr_count(list); ++j) {
      ldns_rr* rr = ldns_rr_list_rr(list, j);
      if (ldns_rr_ttl(rr) > cap) ldns_rr_set_ttl(rr, cap);
    }
  }
}

bool Message::HasEdns() const { return ldns_pkt_edns(pkt_); }
std::uint16_t Message::EdnsSize() const { return HasEdns() ? ldns_pkt_edns_udp_size(pkt_) : 0; }
bool Message::EdnsDO() const { return ldns_pkt_edns_do(pkt_); }

void Message::SetEdns(std::uint16_t size, bool dnssecOK) {
  ldns_pkt_set_edns_udp_size(pkt_, size);
  ldns_pkt_set_edns_do(pkt_, dnssecOK);
  // ldns has no size or DO bit to go by when the size is 0 and dnssecOK is false, so the presence
  // is marked directly.
  pkt_->_edns_present = 1;
}

// ldns infers EDNS0 from several of these fields and not from the presence flag alone, so a
// leftover value could keep HasEdns true.
void Message::ClearEdns() {
  ldns_pkt_set_edns_udp_size(pkt_, 0);
  ldns_pkt_set_edns_do(pkt_, false);
  ldns_pkt_set_edns_extended_rcode(pkt_, 0);
  ldns_pkt_set_edns_version(pkt_, 0);
  ldns_pkt_set_edns_z(pkt_, 0);
  if (pkt_->_edns_data != nullptr) {
    ldns_rdf_deep_free(pkt_->_edns_data);
    // The packet frees this pointer and the option list again when it is destroyed, so both must
    // be null after the free here.
    pkt_->_edns_data = nullptr;
  }
  if (pkt_->_edns_list != nullptr) {
    ldns_edns_option_list_deep_free(pkt_->_edns_list);
    pkt_->_edns_list = nullptr;
  }
  pkt_->_edns_present = 0;
}

// "Example.com." with type A and class IN gives "example.com. 1 1". The class is part of the key.
std::string Message::QuestionKey() const {
  auto q = FirstQuestion();
  if (!q) return {};
  std::string key;
  MakeQuestionKey(q->name, q->type, q->klass, key);
  return key;
}

std::vector<asio::ip::address> Message::AnswerAddresses() const {
  std::vector<asio::ip::address> out;
  for (const auto& record : Answers()) {
    if (record.address) out.push_back(*record.address);
  }
  return out;
}

// A record with neither address nor target is shown by its type, so an MX record appears as "MX".
std::string Message::AnswerSummary() const {
  std::string out;
  for (const auto& record : Answers()) {
    std::string item = record.address ? record.address->to_string() : record.target;
    if (item.empty()) item = TypeName(record.type);
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

Message EmptyReply(const Message& query) {
  Message reply;
  ldns_pkt* pkt = reply.raw();
  ldns_pkt_set_id(pkt, query.Id());
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_opcode(pkt, static_cast<ldns_pkt_opcode>(query.Opcode()));
  // For other opcodes RD and CD stay clear, as in a new packet.
  if (query.Opcode() == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(pkt, query.RecursionDesired());
    ldns_pkt_set_cd(pkt, query.CheckingDisabled());
  }
  reply.CopyQuestionFrom(query);
  reply.SetRcode(kRcodeSuccess);
  reply.SetAuthoritative(true);
  reply.SetRecursionAvailable(true);
  return reply;
}

// Unlike EmptyReply, this echoes RD and CD for any opcode and takes AA and RA from the query
// instead of setting them.
Message FailureReply(const Message& query) {
  Message reply;
  ldns_pkt* pkt = reply.raw();
  ldns_pkt_set_id(pkt, query.Id());
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_opcode(pkt, static_cast<ldns_pkt_opcode>(query.Opcode()));
  ldns_pkt_set_rd(pkt, query.RecursionDesired());
  ldns_pkt_set_cd(pkt, query.CheckingDisabled());
  ldns_pkt_set_aa(pkt, query.Authoritative());
  ldns_pkt_set_ra(pkt, query.RecursionAvailable());
  reply.CopyQuestionFrom(query);
  reply.SetRcode(kRcodeServerFailure);
  return reply;
}

namespace {
constexpr std::string_view kRcodeTexts[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                            "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
constexpr std::string_view kRcodeConfigNames[] = {"success",    "format_error",    "server_failure",
                                                  "name_error", "not_implemented", "refused"};
}  // namespace

std::string RcodeName(std::uint8_t rcode) {
  if (rcode < std::size(kRcodeTexts)) return std::string(kRcodeTexts[rcode]);
  return fmt::format("RCODE{}", rcode);
}

std::optional<std::uint8_t> RcodeFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRcodeConfigNames); ++i) {
    if (kRcodeConfigNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

std::string TypeName(std::uint16_t type) {
  Chars text(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
  return text ? std::string(text.get()) : fmt::format("TYPE{}", type);
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  // The characters go through unsigned char because std::tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Writes into the caller's string, so a reused one can keep its capacity. The name must not be a
// view into out, which is cleared first.
void MakeQuestionKey(std::string_view name, std::uint16_t type, std::uint16_t klass, std::string& out) {
  out.clear();
  for (const unsigned char c : name) out.push_back(static_cast<char>(std::tolower(c)));
  char digits[16];
  // Writes digits from the end of the buffer backwards: 28 stores '8', then '2' before it. A
  // 16-bit value has at most 5 digits, so 16 bytes are enough, and the do loop makes 0 come out as
  // "0".
  auto appendNumber = [&](std::uint16_t v) {
    char* end = digits + sizeof digits;
    char* p = end;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v = static_cast<std::uint16_t>(v / 10);
    } while (v != 0);
    out.push_back(' ');
    out.append(p, end);
  };
  appendNumber(type);
  appendNumber(klass);
}

// Removes one dot at most, so the root "." becomes empty. The result points into the caller's text
// and must not outlive it.
std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace velmora::engine::dns
