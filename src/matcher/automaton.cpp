// Placeholder engine: the trie and search exactly as described, no
// compilation step yet. To be replaced by the compiled form.
#include "matcher/automaton.h"

#include <deque>
#include <set>
#include <unordered_map>

namespace valdorn::matcher {

struct Builder::Trie {
  struct node {
    std::unordered_map<int32_t, std::unique_ptr<node>> children;
    node* fail = nullptr;
    int64_t depth = 0;
    std::unique_ptr<WordMeta> meta;
  };
  node root;
  int64_t size = 0;
  bool caseInsensitive = false;
};

struct Automaton::Compiled {
  std::unique_ptr<Builder::Trie> trie;
};

Automaton::Automaton() = default;
Automaton::~Automaton() = default;
size_t Automaton::MemoryBytes() const { return 0; }

Builder::Builder(bool caseInsensitive) : trie_(std::make_unique<Trie>()) {
  trie_->caseInsensitive = caseInsensitive;
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

void Builder::Add(std::string_view word, const std::vector<std::string>& levels,
                  const std::vector<std::string>& remarks) {
  if (word.empty()) return;
  Trie::node* cur = &trie_->root;
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  const auto* end = p + word.size();
  int64_t count = 0;
  while (p < end) {
    char32_t c = base::DecodeRune(p, end);
    if (trie_->caseInsensitive) c = fold(c);
    ++count;
    auto& child = cur->children[int32_t(c)];
    if (!child) {
      child = std::make_unique<Trie::node>();
      child->depth = count;
    }
    cur = child.get();
  }
  if (!cur->meta) ++trie_->size;
  cur->meta = std::make_unique<WordMeta>(WordMeta{std::string(word), cleanStrings(levels), cleanStrings(remarks)});
}

std::shared_ptr<const Automaton> Builder::Build() {
  Trie::node* root = &trie_->root;
  root->fail = root;
  std::deque<Trie::node*> queue;
  for (auto& [c, child] : root->children) {
    child->fail = root;
    queue.push_back(child.get());
  }
  std::set<std::string> levels;
  while (!queue.empty()) {
    Trie::node* u = queue.front();
    queue.pop_front();
    if (u->meta) levels.insert(u->meta->Levels.begin(), u->meta->Levels.end());
    for (auto& [c, v] : u->children) {
      Trie::node* f = u->fail;
      while (f != root && !f->children.contains(c)) f = f->fail;
      auto it = f->children.find(c);
      v->fail = (it != f->children.end() && it->second.get() != v.get()) ? it->second.get() : root;
      queue.push_back(v.get());
    }
  }
  auto a = std::shared_ptr<Automaton>(new Automaton());
  a->size_ = trie_->size;
  a->levels_.assign(levels.begin(), levels.end());
  a->caseInsensitive_ = trie_->caseInsensitive;
  a->compiled_ = std::make_unique<Automaton::Compiled>();
  a->compiled_->trie = std::move(trie_);
  return a;
}

MatchList Automaton::FindAll(std::string_view text) const {
  const Builder::Trie::node* root = &compiled_->trie->root;
  const Builder::Trie::node* cur = root;
  std::vector<Match> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  int64_t i = 0;
  for (; p < end; ++i) {
    char32_t c = base::DecodeRune(p, end);
    if (caseInsensitive_) c = fold(c);
    while (cur != root && !cur->children.contains(int32_t(c))) cur = cur->fail;
    auto it = cur->children.find(int32_t(c));
    cur = it != cur->children.end() ? it->second.get() : root;
    for (const auto* n = cur; n != root; n = n->fail) {
      if (n->meta) out.push_back(Match{n->meta.get(), i - n->depth + 1, i + 1});
    }
  }
  if (out.empty()) return {};
  return MatchList(shared_from_this(), std::move(out));
}

}  // namespace valdorn::matcher
