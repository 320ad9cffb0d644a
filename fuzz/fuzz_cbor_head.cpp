// The pull reader's own head decoding against libcbor's: the same heads, the same bytes taken,
// the same refusals, head after head through the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velta-sdk/cbor_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // An item that decodes whole is one that skipping walks past, to the same end; skipping alone
  // takes more only for texts that are not valid UTF-8.
  {
    velta::cbor::Reader decoding(bytes);
    velta::cbor::Reader skipping(bytes);
    const auto decoded = velta::cbor::read_item(decoding, 1, velta::cbor::Tags::Keep);
    const auto skipped = velta::cbor::raw_item(skipping, 1);
    if (decoded && (!skipped || decoding.offset() != skipping.offset())) {
      __builtin_trap();
    }
    if (skipped && !decoded && decoded.error().find("UTF-8") == std::string::npos) {
      __builtin_trap();
    }
  }
  velta::cbor::Reader ours(bytes);
  velta::cbor::Reader theirs(bytes);
  for (;;) {
    const auto a = ours.next();
    const auto b = theirs.next_by_libcbor();
    if (a.has_value() != b.has_value() || ours.offset() != theirs.offset()) {
      __builtin_trap();
    }
    if (!a) {
      return 0;
    }
    // A definite string is its bytes; its length as an argument is ours alone.
    const bool string = a->kind == velta::cbor::HeadKind::Bytes || a->kind == velta::cbor::HeadKind::Text;
    if (a->kind != b->kind || (!string && a->argument != b->argument) ||
        a->bytes.data() != b->bytes.data() ||
        a->bytes.size() != b->bytes.size() || a->boolean != b->boolean ||
        !(a->number == b->number || (a->number != a->number && b->number != b->number))) {
      __builtin_trap();
    }
  }
}
