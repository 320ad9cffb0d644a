// The generic tree of the buffered path, and the decoders on both paths over the same values.
//
// The input is a document; each of its elements is read into a tree, which must agree with the
// heap-walking check on what is acceptable, copy and compare equal, and decode on the buffered
// path. The direct path decodes the same element; where both paths accept a condition they
// must agree on it, and only a HasUuid given as text may pass the buffered path alone.

#include <cstddef>
#include <cstdint>

#include "varuzova/api/condition.h"
#include "varuzova/api/protocol.h"

namespace {

using namespace varuzova;
using namespace varuzova::api;

bool has_uuid_filter(const SearchFilter& filter);

void check_element(const bson_iter_t& element) {
  const auto tree = read_bson_tree(element);
  if (tree.has_value() != read_through(element, MAX_PARAMS_DEPTH)) {
    __builtin_trap();
  }
  const auto direct = read_search_condition(element);
  (void)read_search_filter(element, 1);
  (void)read_uuid(element);
  if (!tree) {
    return;
  }
  const BsonNode copy = *tree;
  if (!(copy == *tree)) {
    __builtin_trap();
  }
  const auto buffered = read_search_condition(copy);
  (void)read_search_filter(copy);
  (void)read_uuid(copy);
  if (buffered && direct && !(*buffered == *direct)) {
    __builtin_trap();
  }
  if (buffered && !direct && !has_uuid_filter(buffered->filter)) {
    __builtin_trap();
  }
}

bool has_uuid_filter(const SearchFilter& filter) {
  if (std::holds_alternative<filter::HasUuid>(filter.value)) return true;
  if (const auto* all = std::get_if<filter::All>(&filter.value)) {
    for (const auto& f : all->filters) {
      if (has_uuid_filter(f)) return true;
    }
  }
  if (const auto* any = std::get_if<filter::Any>(&filter.value)) {
    for (const auto& f : any->filters) {
      if (has_uuid_filter(f)) return true;
    }
  }
  if (const auto* inner = std::get_if<filter::Not>(&filter.value)) {
    return has_uuid_filter(*inner->filter);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bson_iter_t iter;
  if (!bson_iter_init_from_data(&iter, data, size)) {
    return 0;
  }
  while (bson_iter_next(&iter)) {
    check_element(iter);
  }
  return 0;
}
