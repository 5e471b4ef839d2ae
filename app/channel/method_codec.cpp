/*
 * Writes QVariant values as tagged bytes and reads them back. putValue emits a tag byte and then
 * the payload, calling itself for the items of lists and maps; Reader walks the same layout with
 * one shared position and gives up with nullopt at the first malformed or missing part. A method
 * call is two values in a row, and a result is a kind byte followed by values. The public decoders
 * also require the input to be used up exactly, so trailing bytes make a message malformed.
 */
#include "app/channel/method_codec.h"

#include <cstdint>
#include <cstring>

namespace velmora::channel {
namespace {

enum Tag : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Int32 = 3,
  Int64 = 4,
  String = 7,
  List = 12,
  Map = 13,
};

// Deeper nesting than this is refused on decode, so a hostile message cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Least significant byte first: 300 (0x012C) in two bytes becomes 2C 01.
void putLittle(QByteArray& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Sizes below 254 take one byte; 254 and 255 are markers for a two-byte or four-byte size that
// follows. So 253 is FD, 254 is FE FE 00, and 65536 is FF 00 00 01 00.
void putSize(QByteArray& out, std::uint32_t size) {
  if (size < 254) {
    out.append(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.append(static_cast<char>(254));
    putLittle(out, size, 2);
  } else {
    out.append(static_cast<char>(255));
    putLittle(out, size, 4);
  }
}

// Returns false at the first type it cannot carry. Bytes written up to then stay in `out`, such as
// the tag and size of a list whose second item failed; encodeValue and encodeMethodCall drop the
// whole buffer in that case.
bool putValue(QByteArray& out, const QVariant& v) {
  if (!v.isValid() || v.isNull()) {
    out.append(static_cast<char>(Tag::Null));
    return true;
  }
  switch (v.typeId()) {
    case QMetaType::Bool: out.append(static_cast<char>(v.toBool() ? Tag::True : Tag::False)); return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long: {
      const qint64 n = v.toLongLong();
      // The value picks the width, not the QVariant's type: a qint64 holding 5 comes back as an
      // int, while a UInt holding 3000000000 comes back as a qint64.
      if (n >= INT32_MIN && n <= INT32_MAX) {
        out.append(static_cast<char>(Tag::Int32));
        putLittle(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)), 4);
      } else {
        out.append(static_cast<char>(Tag::Int64));
        putLittle(out, static_cast<std::uint64_t>(n), 8);
      }
      return true;
    }
    case QMetaType::ULongLong: {
      const quint64 n = v.toULongLong();
      // The format's integers are signed, so anything above INT64_MAX has no encoding. Smaller
      // values go through the signed case above.
      if (n > static_cast<quint64>(INT64_MAX)) return false;
      return putValue(out, QVariant(static_cast<qint64>(n)));
    }
    case QMetaType::QString: {
      const QByteArray utf8 = v.toString().toUtf8();
      out.append(static_cast<char>(Tag::String));
      putSize(out, static_cast<std::uint32_t>(utf8.size()));
      out.append(utf8);
      return true;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      const QVariantList list = v.toList();
      out.append(static_cast<char>(Tag::List));
      putSize(out, static_cast<std::uint32_t>(list.size()));
      for (const QVariant& item : list) {
        if (!putValue(out, item)) return false;
      }
      return true;
    }
    case QMetaType::QVariantMap: {
      const QVariantMap map = v.toMap();
      out.append(static_cast<char>(Tag::Map));
      putSize(out, static_cast<std::uint32_t>(map.size()));
      // QVariantMap iterates in key order, so the bytes do not depend on the order of insertion.
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!putValue(out, QVariant(it.key())) || !putValue(out, it.value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Holds a view, not a copy, so the caller's bytes must outlive the Reader. A failed read may
// already have moved the position, so decoding has to stop there.
class Reader {
 public:
  explicit Reader(QByteArrayView bytes) : bytes_(bytes) {}

  bool atEnd() const { return pos_ == bytes_.size(); }

  std::optional<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }

  // Inverse of putLittle. The length is checked first, so a short buffer consumes nothing.
  std::optional<std::uint64_t> little(int n) {
    if (bytes_.size() - pos_ < n) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }

  // Inverse of putSize, but more lenient: FE 05 00 is accepted as 5 although putSize would write
  // 05.
  std::optional<std::uint32_t> size() {
    auto first = byte();
    if (!first) return std::nullopt;
    if (*first < 254) return *first;
    auto rest = little(*first == 254 ? 2 : 4);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>(*rest);
  }

  std::optional<QVariant> value(int depth) {
    // The outermost value has depth 0, so a number inside 64 nested lists is read and one inside
    // 65 is refused.
    if (depth > kMaxDepth) return std::nullopt;
    auto tag = byte();
    if (!tag) return std::nullopt;
    switch (*tag) {
      case Tag::Null: return QVariant();
      case Tag::True: return QVariant(true);
      case Tag::False: return QVariant(false);
      case Tag::Int32: {
        auto v = little(4);
        if (!v) return std::nullopt;
        // Narrowed through 32 bits so that the sign is restored: FF FF FF FF gives -1, not
        // 4294967295.
        return QVariant(static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v))));
      }
      case Tag::Int64: {
        auto v = little(8);
        if (!v) return std::nullopt;
        return QVariant(static_cast<qint64>(*v));
      }
      case Tag::String: {
        auto n = size();
        if (!n || bytes_.size() - pos_ < static_cast<qsizetype>(*n)) return std::nullopt;
        QString s = QString::fromUtf8(bytes_.data() + pos_, static_cast<qsizetype>(*n));
        pos_ += *n;
        return QVariant(s);
      }
      case Tag::List: {
        auto n = size();
        // Every element takes at least one byte, so a count beyond the rest is malformed.
        if (!n || static_cast<qsizetype>(*n) > bytes_.size() - pos_) return std::nullopt;
        QVariantList list;
        list.reserve(static_cast<qsizetype>(*n));
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          list.append(*item);
        }
        return QVariant(list);
      }
      case Tag::Map: {
        auto n = size();
        // An entry needs at least one byte for its key and one for its value. With 10 bytes left,
        // a count of 6 is refused before the loop starts.
        if (!n || static_cast<qsizetype>(*n) > (bytes_.size() - pos_) / 2) return std::nullopt;
        QVariantMap map;
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto key = value(depth + 1);
          if (!key || key->typeId() != QMetaType::QString) return std::nullopt;
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          // A repeated key overwrites the earlier entry, so the map can end up with fewer than `n`
          // entries.
          map.insert(key->toString(), *item);
        }
        return QVariant(map);
      }
      default: return std::nullopt;
    }
  }

 private:
  QByteArrayView bytes_;
  qsizetype pos_ = 0;
};

}  // namespace

std::optional<QByteArray> encodeValue(const QVariant& value) {
  QByteArray out;
  if (!putValue(out, value)) return std::nullopt;
  return out;
}

std::optional<QVariant> decodeValue(QByteArrayView bytes) {
  Reader r(bytes);
  auto v = r.value(0);
  if (!v || !r.atEnd()) return std::nullopt;
  return v;
}

std::optional<QByteArray> encodeMethodCall(const MethodCall& call) {
  QByteArray out;
  if (!putValue(out, QVariant(call.method)) || !putValue(out, call.arguments)) return std::nullopt;
  return out;
}

std::optional<MethodCall> decodeMethodCall(QByteArrayView bytes) {
  Reader r(bytes);
  auto method = r.value(0);
  if (!method || method->typeId() != QMetaType::QString) return std::nullopt;
  auto args = r.value(0);
  if (!args || !r.atEnd()) return std::nullopt;
  return MethodCall{method->toString(), *args};
}

QByteArray encodeResult(const MethodResult& result) {
  QByteArray out;
  switch (result.kind) {
    // The empty buffer is the whole reply here, so the other kinds must write at least their kind
    // byte. A success without a value is 00 00: the kind, then the Null tag.
    case MethodResult::Kind::NotImplemented: return out;
    case MethodResult::Kind::Success:
      out.append(char(0));
      if (!putValue(out, result.value)) {
        // A handler that answers with a value the codec cannot carry gets an error reply
        // instead of a truncated success.
        out.clear();
        out.append(char(1));
        putValue(out, QVariant(QStringLiteral("error")));
        putValue(out, QVariant(QStringLiteral("unsupported value in reply")));
        putValue(out, QVariant());
      }
      return out;
    case MethodResult::Kind::Error:
      out.append(char(1));
      putValue(out, QVariant(result.errorCode));
      // Tested on the QString itself, so an absent message travels as Null and a present but empty
      // one as a String of size 0.
      putValue(out, result.errorMessage.isNull() ? QVariant() : QVariant(result.errorMessage));
      if (!putValue(out, result.value)) putValue(out, QVariant());
      return out;
  }
  return out;
}

std::optional<MethodResult> decodeResult(QByteArrayView bytes) {
  if (bytes.isEmpty()) return MethodResult::notImplemented();
  Reader r(bytes);
  auto kind = r.byte();
  if (kind == 0) {
    auto v = r.value(0);
    if (!v || !r.atEnd()) return std::nullopt;
    return MethodResult::success(*v);
  }
  if (kind == 1) {
    auto code = r.value(0);
    // Once a read fails, the ones after it are skipped. `details` being set therefore proves that
    // all three were read, which is what makes `code->` valid in the test below.
    auto message = code ? r.value(0) : std::nullopt;
    auto details = message ? r.value(0) : std::nullopt;
    if (!details || !r.atEnd() || code->typeId() != QMetaType::QString) return std::nullopt;
    return MethodResult::error(code->toString(), message->toString(), *details);
  }
  return std::nullopt;
}

}  // namespace velmora::channel
