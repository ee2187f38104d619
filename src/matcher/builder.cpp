// The Builder: collecting words into the code-point trie (Builder::Trie in
// compiled.h), each with the search form of its bytes, ready for Build
// (compile.cpp).
#include "matcher/automaton.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "matcher/compiled.h"
#include "matcher/entry.h"
#include "matcher/search_form.h"

namespace valdorn::matcher {

namespace {

using internal::Bytes;
using internal::EncodeRune;
using internal::Key;

}  // namespace

Builder::Builder(bool caseInsensitive) : trie_(std::make_unique<Trie>()) {
  trie_->caseInsensitive = caseInsensitive;
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

void Builder::Add(std::string_view word, const std::vector<std::string>& levels,
                  const std::vector<std::string>& remarks) {
  if (word.empty()) return;
  Trie& trie = *trie_;
  // The search form of the word (the UTF-8 of its folded code points) goes
  // to the end of keyBytes; it stays there only if the word is new.
  const size_t offset = trie.keyBytes.size();
  int32_t cur = 0;
  int64_t count = 0;
  const uint8_t* p = Bytes(word);
  const uint8_t* const end = p + word.size();
  while (p < end) {
    char32_t c = base::DecodeRune(p, end);
    if (trie.caseInsensitive) c = fold(c);
    ++count;
    cur = trie.Child(cur, int32_t(c), count);
    uint8_t enc[4];
    trie.keyBytes.append(reinterpret_cast<const char*>(enc), size_t(EncodeRune(c, enc)));
  }
  WordMeta meta{std::string(word), cleanStrings(levels), cleanStrings(remarks)};
  Trie::node& n = trie.nodes[size_t(cur)];
  if (n.meta >= 0) {
    trie.keyBytes.resize(offset);
    trie.metas[size_t(n.meta)] = std::move(meta);
    return;
  }
  ++trie.size;
  n.meta = int32_t(trie.metas.size());
  trie.metas.push_back(std::move(meta));
  trie.keys.push_back(Key{offset, uint32_t(trie.keyBytes.size() - offset), int32_t(count), n.meta});
}

}  // namespace valdorn::matcher
