// The Aho-Corasick engine: the builder's code-point trie, its compilation
// into a byte-level automaton, and the search (FindAll). This file holds the
// Automaton's own members (construction and its memory account); the engine
// lives beside it, one concept per file:
//
//   compiled.h        the compiled layout (double array, output chains, full
//                     transition table, prefilter tiers) and the builder's
//                     trie, shared by the files below
//   search_form.h/cpp the search form: invalid bytes to U+FFFD, case folding,
//                     code-point counting; why the automaton runs over bytes
//   builder.cpp       Builder::Add: words into the trie
//   compile.cpp       Builder::Build: the trie into the compiled automaton
//   scanner.cpp       FindAll: the prefilter and the runs of the automaton
//   match_storage.cpp the huge-page storage of match lists
#include "matcher/automaton.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matcher/compiled.h"

namespace valdorn::matcher {

Automaton::Automaton() = default;
Automaton::~Automaton() = default;

namespace {

using Compiled = Automaton::Compiled;

size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t HeapBytes(const std::vector<std::string>& list) {
  size_t n = list.capacity() * sizeof(std::string);
  for (const std::string& s : list) n += HeapBytes(s);
  return n;
}

}  // namespace

size_t Automaton::MemoryBytes() const {
  size_t n = sizeof(Automaton) + HeapBytes(levels_);
  if (!compiled_) return n;
  const Compiled& a = *compiled_;
  for (const Compiled::Tier& tier : a.tiers) {
    n += tier.bits.capacity() * sizeof(uint64_t) + tier.prefixes.capacity() * sizeof(Compiled::Prefix);
  }
  n += sizeof(Compiled) + a.states.capacity() * sizeof(Compiled::State) +
       a.words.capacity() * sizeof(Compiled::Word) +
       a.dfa.capacity() * sizeof(uint32_t) +
       a.metas.size() * sizeof(WordMeta);
  for (const WordMeta& m : a.metas) n += HeapBytes(m.Word) + HeapBytes(m.Levels) + HeapBytes(m.Remarks);
  return n;
}

}  // namespace valdorn::matcher
