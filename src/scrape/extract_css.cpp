// HTML bodies cut by CSS selectors. The document is parsed with myhtml and selectors with mycss; the
// simple selectors (type, class, id, attribute, pseudo-classes) are tested with Modest's own matchers,
// while the combinators are evaluated here, right to left over the whole document in one pass. That
// keeps matching linear in the size of the document (Modest's own finder walks forward and can take
// time exponential in the number of sibling combinators), gives every element once, in document
// order, and lets a selector used inside a row refer to ancestors outside the row, as querySelector
// does.
#include <modest/finder/finder.h>
#include <modest/finder/type.h>
#include <mycore/mystring.h>
#include <mycore/utils/mchar_async.h>
#include <mycss/an_plus_b.h>
#include <mycss/entry.h>
#include <mycss/mycss.h>
#include <mycss/selectors/list.h>
#include <mycss/selectors/state.h>
#include <mycss/selectors/value.h>
#include <mycss/tokenizer.h>
#include <myhtml/callback.h>
#include <myhtml/myhtml.h>
#include <myhtml/token.h>
#include <myhtml/tree.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "scrape/extract_common.h"
#include "scrape/extractors.h"
#include "scrape/raw_list.h"

namespace qrl::scrape {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Limits on what a selector may ask for. A longer text, more simple selectors than fit in the match
// masks, or deeper nesting of :not() and friends is treated as a selector that does not compile.
constexpr std::size_t kMaxSelectorText = 1024;
constexpr int kMaxSimpleSelectors = 64;
constexpr int kMaxNesting = 4;

// Text handed to the host, port and free-text checks, across all rows, may be this many times the
// body's size (plus a fixed allowance). Rows that are nested inside one another see the same text
// again, and a page built for it could otherwise make one source take hours.
constexpr std::size_t kTextBudgetPerBodyByte = 4;
constexpr std::size_t kTextBudgetBase = std::size_t{1} << 20;

// Owners of the library's objects; each deleter accepts nullptr.
struct HtmlDeleter {
  void operator()(myhtml_t* p) const noexcept { myhtml_destroy(p); }
  void operator()(myhtml_tree_t* p) const noexcept { myhtml_tree_destroy(p); }
  void operator()(mycss_t* p) const noexcept { mycss_destroy(p, true); }
  void operator()(mycss_entry_t* p) const noexcept { mycss_entry_destroy(p, true); }
  void operator()(modest_finder_t* p) const noexcept { modest_finder_destroy(p, true); }
};
template <class T>
using Owned = std::unique_ptr<T, HtmlDeleter>;

// Bounds on the tree the parser may build. Standard HTML parsing spends time proportional to the depth
// of the open elements on every tag, and re-creates every open formatting element (<b>, <font>, ...)
// in each new paragraph, so a hostile page could make a small body cost hours or gigabytes. Real
// pages stay far below these limits; a page that crosses one fails as unreadable.
constexpr std::size_t kMaxOpenElements = 512;
constexpr std::size_t kMaxFormattingElements = 512;
constexpr std::size_t kNodesPerBodyByte = 1;
constexpr std::size_t kNodeAllowance = 65536;

// Watches the tree while it is built. Once a bound is crossed it switches tree building off, so the
// rest of the body is only tokenized, in linear time, and the parse is then reported as failed.
struct ParseGuard {
  std::size_t nodeBudget = 0;
  std::size_t inserted = 0;
  std::optional<Error> failure;

  static void onInsert(myhtml_tree_t*, myhtml_tree_node_t* node, void* ctx) noexcept {
    ++static_cast<ParseGuard*>(ctx)->inserted;
    if (node != nullptr && node->tag_id == MyHTML_TAG__TEXT && node->token != nullptr)
      repairCapacity(node->token->str);
  }

  // Where white space before the first text of a page (or after </head>) is dropped, myhtml moves the
  // start of the token's text forward but leaves its recorded capacity as it was. When later text is
  // merged into the node (text on both sides of an ignored tag, say), the append then writes past the
  // end of the allocation. The allocator keeps the true remaining size just before the data, so the
  // capacity is corrected as soon as the node enters the tree, before anything can be appended.
  static void repairCapacity(mycore_string_t& str) noexcept {
    if (str.data == nullptr || str.mchar == nullptr) return;
    const std::size_t available = mchar_async_get_size_by_data(str.data);
    if (available < str.size) str.size = available;
  }

  // Runs for every token before the tree builder sees it.
  static void* onToken(myhtml_tree_t* tree, myhtml_token_node_t*, void* ctx) noexcept {
    auto* guard = static_cast<ParseGuard*>(ctx);
    if (guard->failure) return ctx;
    const std::size_t open = tree->open_elements != nullptr ? tree->open_elements->length : 0;
    const std::size_t formatting = tree->active_formatting != nullptr ? tree->active_formatting->length : 0;
    try {
      if (open > kMaxOpenElements) {
        guard->failure = Error(formatf("elements nested more than %d deep", {kMaxOpenElements}));
      } else if (formatting > kMaxFormattingElements) {
        guard->failure = Error(formatf("more than %d formatting elements open", {kMaxFormattingElements}));
      } else if (guard->inserted > guard->nodeBudget) {
        guard->failure = Error(formatf("markup makes more than %d nodes", {guard->nodeBudget}));
      }
    } catch (...) {
      guard->failure = Error("out of memory");
    }
    if (guard->failure) {
      myhtml_tree_parse_flags_set(
          tree, static_cast<myhtml_tree_parse_flags_t>(myhtml_tree_parse_flags(tree) |
                                                       MyHTML_TREE_PARSE_FLAGS_WITHOUT_BUILD_TREE));
    }
    return ctx;
  }
};

// The parsed document. The parser is declared first so that the tree, which refers to it, goes first.
struct HtmlDocument {
  // The text parsed when it had to be rewritten; on the heap so its address survives moves, and kept as
  // long as the tree, which may point into what it read.
  std::unique_ptr<std::string> rewritten;
  Owned<myhtml_t> parser;
  Owned<myhtml_tree_t> tree;
  std::size_t nodeBudget = 0;
};

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A body that ends inside a tag ("...<td cla") drops that tag, as standard HTML parsing does; myhtml
// would instead add the tag's name to the text before it ("80<b" reading as "80b"). Only a "<"
// followed by a letter (or "/" and a letter) with no ">" after it is cut; inside an unterminated script
// or comment at the very end that removes a little text that could never hold a whole address anyway.
std::string_view withoutUnfinishedTag(std::string_view body) {
  const std::size_t open = body.rfind('<');
  if (open == std::string_view::npos || body.find('>', open) != std::string_view::npos) return body;
  std::size_t name = open + 1;
  if (name < body.size() && body[name] == '/') ++name;
  if (name < body.size() && isAsciiLetter(body[name])) return body.substr(0, open);
  return body;
}

// "<![" opens a CDATA section only inside SVG or MathML; elsewhere it starts a bogus comment that ends
// at the next ">". myhtml looks the current node up for every "<![", and once the guard has switched
// tree building off there is none: it reads through a null pointer. Writing "<!_" instead gives the same
// bogus comment in HTML content and never asks for the node; only CDATA text inside SVG or MathML,
// where no proxy list lives, reads differently.
std::string_view withoutCdataOpeners(std::string_view body, std::unique_ptr<std::string>& storage) {
  std::size_t at = body.find("<![");
  if (at == std::string_view::npos) return body;
  storage = std::make_unique<std::string>(body);
  for (; at != std::string::npos; at = storage->find("<![", at + 3))
    (*storage)[at + 2] = '_';
  return *storage;
}

Expected<HtmlDocument> parseHtml(std::string_view original) {
  HtmlDocument doc;
  const std::string_view body = withoutCdataOpeners(original, doc.rewritten);
  doc.parser.reset(myhtml_create());
  if (!doc.parser) return Error("cannot create the HTML parser");
  // Single mode: the library neither starts nor needs threads of its own.
  if (const mystatus_t s = myhtml_init(doc.parser.get(), MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0); s != 0) {
    return Error(formatf("HTML parser initialisation failed with status %d", {s}));
  }
  doc.tree.reset(myhtml_tree_create());
  if (!doc.tree) return Error("cannot create the HTML tree");
  if (const mystatus_t s = myhtml_tree_init(doc.tree.get(), doc.parser.get()); s != 0) {
    return Error(formatf("HTML tree initialisation failed with status %d", {s}));
  }
  ParseGuard guard;
  guard.nodeBudget = doc.nodeBudget = body.size() * kNodesPerBodyByte + kNodeAllowance;
  myhtml_callback_tree_node_insert_set(doc.tree.get(), &ParseGuard::onInsert, &guard);
  myhtml_callback_after_token_done_set(doc.tree.get(), &ParseGuard::onToken, &guard);
  // The body is read as UTF-8 whatever it claims: the bytes are searched for ASCII addresses, and a
  // guessed encoding could only turn them into something else.
  const mystatus_t parsed = myhtml_parse_single(doc.tree.get(), MyENCODING_UTF_8, body.data(), body.size());
  // The guard lives on this stack frame only.
  myhtml_callback_tree_node_insert_set(doc.tree.get(), nullptr, nullptr);
  myhtml_callback_after_token_done_set(doc.tree.get(), nullptr, nullptr);
  if (guard.failure) return *guard.failure;
  if (parsed != 0) return Error(formatf("HTML parsing failed with status %d", {parsed}));
  return doc;
}

bool isElement(myhtml_tree_node_t* node) {
  const myhtml_tag_id_t tag = myhtml_node_tag_id(node);
  return tag != MyHTML_TAG__UNDEF && tag != MyHTML_TAG__TEXT && tag != MyHTML_TAG__COMMENT &&
         tag != MyHTML_TAG__DOCTYPE;
}

// The document's nodes below and including <html>, in document order. Every subtree is a contiguous
// range [i, last], so "inside the row" is an index comparison and an element's text content is one
// slice of the concatenated text of all text nodes.
struct DomIndex {
  struct Node {
    myhtml_tree_node_t* node = nullptr;
    std::size_t parent = kNone;
    std::size_t prevElement = kNone;  // the nearest preceding sibling that is an element
    std::size_t last = 0;             // the last node of this node's subtree
    bool element = false;
  };
  std::vector<Node> nodes;
  std::string text;                    // all text nodes, in document order
  std::vector<std::size_t> textStart;  // offset in `text` where node i's subtree starts; one extra entry

  std::string_view textOf(std::size_t i) const {
    const std::size_t from = textStart[i], to = textStart[nodes[i].last + 1];
    return std::string_view(text).substr(from, to - from);
  }
};

// More nodes than the parse was allowed to make means the tree is not what it seems (a cycle, say);
// the walk stops there instead of running on.
Expected<DomIndex> indexDocument(myhtml_tree_t* tree, std::size_t maxNodes) {
  DomIndex dom;
  myhtml_tree_node_t* root = myhtml_tree_get_node_html(tree);
  if (root == nullptr) {
    dom.textStart.push_back(0);
    return dom;
  }
  const auto add = [&](myhtml_tree_node_t* node, std::size_t parent, std::size_t prevElement) {
    DomIndex::Node n{.node = node, .parent = parent, .prevElement = prevElement, .element = isElement(node)};
    dom.textStart.push_back(dom.text.size());
    if (myhtml_node_tag_id(node) == MyHTML_TAG__TEXT) {
      std::size_t length = 0;
      const char* data = myhtml_node_text(node, &length);
      if (data != nullptr) dom.text.append(data, length);
    }
    dom.nodes.push_back(n);
    return dom.nodes.size() - 1;
  };

  // Iterative, so a deeply nested page cannot exhaust the stack.
  std::size_t cur = add(root, kNone, kNone);
  myhtml_tree_node_t* node = root;
  for (;;) {
    if (dom.nodes.size() > maxNodes) return Error("the document tree is malformed");
    if (myhtml_tree_node_t* child = myhtml_node_child(node)) {
      cur = add(child, cur, kNone);
      node = child;
      continue;
    }
    for (;;) {
      dom.nodes[cur].last = dom.nodes.size() - 1;
      if (cur == 0) {
        dom.textStart.push_back(dom.text.size());
        return dom;
      }
      if (myhtml_tree_node_t* next = myhtml_node_next(node)) {
        const DomIndex::Node& done = dom.nodes[cur];
        const std::size_t prevElement = done.element ? cur : done.prevElement;
        cur = add(next, done.parent, prevElement);
        node = next;
        break;
      }
      cur = dom.nodes[cur].parent;
      node = dom.nodes[cur].node;
    }
  }
}

// mycss's own selector parsing (mycss_selectors_parse) feeds each token to the parser state machine
// until a state accepts it, without limit, and some malformed selectors ("[]]") make the states hand
// the token back and forth forever, while others leave no state to call. This is the same procedure
// with the loop bounded and the state checked; a selector that trips either counts as not compiling.
constexpr int kMaxTokenReprocessing = 256;
thread_local bool tSelectorParserStuck = false;

bool acceptAnyToken(mycss_entry_t*, mycss_token_t*, bool) {
  return true;
}

mycss_token_t* boundedTokenCallback(mycss_entry_t* entry, mycss_token_t* token) {
  if (token->type == MyCSS_TOKEN_TYPE_COMMENT) return token;
  bool last = true;
  for (int round = 0;; ++round) {
    // Some malformed nestings (":not([]a]" among them) leave no parser state at all.
    if (entry->parser == nullptr || round > kMaxTokenReprocessing) {
      tSelectorParserStuck = true;
      // Swallow the rest of the text: the result is discarded anyway.
      entry->parser = acceptAnyToken;
      break;
    }
    if ((last = entry->parser(entry, token, last))) break;
  }
  return entry->token;
}

// Parses `text` as a selector list into `out`, which the parser writes through a pointer it keeps, so
// `out` must live as long as the entry is used. False when the parser fails or gets stuck.
bool parseSelectorList(mycss_entry_t* entry, std::string_view text, mycss_selectors_list_t*& out) {
  mycss_selectors_t* selectors = mycss_entry_selectors(entry);
  if (selectors == nullptr) return false;
  mycss_entry_clean(entry);
  entry->token_ready_callback = boundedTokenCallback;
  entry->parser = mycss_selectors_state_complex_selector_list;
  entry->parser_original = nullptr;
  entry->parser_switch = nullptr;
  entry->state = MyCSS_TOKENIZER_STATE_DATA;
  entry->state_back = MyCSS_TOKENIZER_STATE_DATA;
  selectors->ending_token = MyCSS_TOKEN_TYPE_UNDEF;
  out = nullptr;
  selectors->list = &out;
  mycss_encoding_set(entry, MyENCODING_UTF_8);

  tSelectorParserStuck = false;
  bool ok = mycss_tokenizer_chunk(entry, text.data(), text.size()) == MyCSS_STATUS_OK;
  ok = ok && mycss_tokenizer_end(entry) == MyCSS_STATUS_OK;
  selectors->list = nullptr;
  return ok && !tSelectorParserStuck;
}

// A selector list compiled by mycss, flattened for matching: the simple selectors of every complex
// selector, left to right, each with the combinator that links it to the one before.
class Selector {
 public:
  Selector() = default;
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;
  // The list lives in the entry's memory pools and goes with the entry.
  ~Selector() = default;

  // False when the text is not a selector this engine evaluates; such a selector matches nothing.
  bool compile(mycss_t* css, std::string_view text) {
    if (text.size() > kMaxSelectorText) return false;
    entry_.reset(mycss_entry_create());
    if (!entry_ || mycss_entry_init(css, entry_.get()) != MyCSS_STATUS_OK) return false;
    if (!parseSelectorList(entry_.get(), text, list_) || list_ == nullptr) return false;
    int count = 0;
    if (!checkList(list_, 0, false, count)) return false;
    for (std::size_t i = 0; i < list_->entries_list_length; ++i) {
      chainEnds_.push_back(0);
      for (mycss_selectors_entry_t* e = list_->entries_list[i].entry; e != nullptr; e = e->next)
        simple_.push_back(e);
      chainEnds_.back() = simple_.size();
    }
    return true;
  }

  // The indices of all elements that match, in document order.
  std::vector<std::size_t> matchAll(const DomIndex& dom, modest_finder_t* finder) const;

 private:
  // Accepts the selector shapes whose matching cost is bounded: the combinators of CSS 3, and inside
  // :not(), :matches(), :current() and the "of" part of :nth-child() only compound selectors. :has()
  // (a search of every subtree) and :contains() (not standard) are refused.
  static bool checkList(const mycss_selectors_list_t* list, int depth, bool compoundOnly, int& count) {
    if (list == nullptr || depth > kMaxNesting || (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0) {
      return false;
    }
    if (list->entries_list_length == 0 || list->entries_list == nullptr) return false;
    for (std::size_t i = 0; i < list->entries_list_length; ++i) {
      const mycss_selectors_entry_t* first = list->entries_list[i].entry;
      if (first == nullptr) return false;
      for (const mycss_selectors_entry_t* e = first; e != nullptr; e = e->next) {
        if (++count > kMaxSimpleSelectors) return false;
        if (!checkEntry(e, e == first, depth, compoundOnly, count)) return false;
      }
    }
    return true;
  }

  static bool checkEntry(const mycss_selectors_entry_t* e, bool first, int depth, bool compoundOnly,
                         int& count) {
    if ((e->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0) return false;
    switch (e->combinator) {
      case MyCSS_SELECTORS_COMBINATOR_UNDEF:
        break;
      case MyCSS_SELECTORS_COMBINATOR_DESCENDANT:
      case MyCSS_SELECTORS_COMBINATOR_CHILD:
      case MyCSS_SELECTORS_COMBINATOR_NEXT_SIBLING:
      case MyCSS_SELECTORS_COMBINATOR_FOLLOWING_SIBLING:
        if (first || compoundOnly) return false;
        break;
      default:
        return false;
    }
    switch (e->type) {
      case MyCSS_SELECTORS_TYPE_ELEMENT:
      case MyCSS_SELECTORS_TYPE_ID:
      case MyCSS_SELECTORS_TYPE_CLASS:
      case MyCSS_SELECTORS_TYPE_ATTRIBUTE:
        return e->key != nullptr && e->key->data != nullptr;
      case MyCSS_SELECTORS_TYPE_PSEUDO_CLASS:
        return e->sub_type > MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_UNKNOWN &&
               e->sub_type < MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_LAST_ENTRY;
      case MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION:
        if (e->value == nullptr) return false;
        switch (e->sub_type) {
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NOT:
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_MATCHES:
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_CURRENT:
            return checkList(static_cast<const mycss_selectors_list_t*>(e->value), depth + 1, true, count);
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_CHILD:
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_LAST_CHILD:
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_OF_TYPE:
          case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_LAST_OF_TYPE: {
            const mycss_an_plus_b_entry_t* anb = mycss_selector_value_an_plus_b(e->value);
            if (anb->is_broken) return false;
            return anb->of == nullptr || checkList(anb->of, depth + 1, true, count);
          }
          default:
            return false;
        }
      default:
        return false;
    }
  }

  Owned<mycss_entry_t> entry_;  // owns the memory of everything the list points to
  mycss_selectors_list_t* list_ = nullptr;
  std::vector<mycss_selectors_entry_t*> simple_;
  std::vector<std::size_t> chainEnds_;  // one past the last simple selector of each complex selector
};

bool matchesSimple(modest_finder_t* finder, myhtml_tree_node_t* node, mycss_selectors_entry_t* e) {
  mycss_selectors_specificity_t specificity{0, 0, 0};
  switch (e->type) {
    case MyCSS_SELECTORS_TYPE_ELEMENT:
      return modest_finder_selector_type_element(finder, node, e, &specificity);
    case MyCSS_SELECTORS_TYPE_ID:
      return modest_finder_selector_type_id(finder, node, e, &specificity);
    case MyCSS_SELECTORS_TYPE_CLASS:
      return modest_finder_selector_type_class(finder, node, e, &specificity);
    case MyCSS_SELECTORS_TYPE_ATTRIBUTE:
      return modest_finder_selector_type_attribute(finder, node, e, &specificity);
    case MyCSS_SELECTORS_TYPE_PSEUDO_CLASS:
      return modest_finder_selector_type_pseudo_class(finder, node, e, &specificity);
    case MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION:
      return modest_finder_selector_type_pseudo_class_function(finder, node, e, &specificity);
    default:
      return false;
  }
}

// For every element, bit k of `matched` says that simple selectors 0..k of bit k's complex selector
// match with simple selector k at this element. `ancestors` and `earlier` collect the bits of all
// ancestors and of all preceding element siblings, so that each combinator is one mask lookup.
std::vector<std::size_t> Selector::matchAll(const DomIndex& dom, modest_finder_t* finder) const {
  std::vector<std::size_t> out;
  if (simple_.empty()) return out;
  const std::size_t n = dom.nodes.size();
  std::vector<std::uint64_t> matched(n, 0), ancestors(n, 0), earlier(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const DomIndex::Node& node = dom.nodes[i];
    if (!node.element) continue;
    const std::size_t p = node.parent, s = node.prevElement;
    const std::uint64_t parentBits = p != kNone ? matched[p] : 0;
    const std::uint64_t siblingBits = s != kNone ? matched[s] : 0;
    ancestors[i] = p != kNone ? (matched[p] | ancestors[p]) : 0;
    earlier[i] = s != kNone ? (matched[s] | earlier[s]) : 0;

    std::uint64_t bits = 0;
    bool any = false;
    std::size_t begin = 0;
    for (const std::size_t end : chainEnds_) {
      for (std::size_t k = begin; k < end; ++k) {
        bool ready = true;
        if (k > begin) {
          const std::uint64_t before = std::uint64_t{1} << (k - 1);
          switch (simple_[k]->combinator) {
            case MyCSS_SELECTORS_COMBINATOR_UNDEF:
              ready = (bits & before) != 0;
              break;
            case MyCSS_SELECTORS_COMBINATOR_DESCENDANT:
              ready = (ancestors[i] & before) != 0;
              break;
            case MyCSS_SELECTORS_COMBINATOR_CHILD:
              ready = (parentBits & before) != 0;
              break;
            case MyCSS_SELECTORS_COMBINATOR_NEXT_SIBLING:
              ready = (siblingBits & before) != 0;
              break;
            case MyCSS_SELECTORS_COMBINATOR_FOLLOWING_SIBLING:
              ready = (earlier[i] & before) != 0;
              break;
            default:
              ready = false;
          }
        }
        if (ready && matchesSimple(finder, node.node, simple_[k])) bits |= std::uint64_t{1} << k;
      }
      if ((bits & (std::uint64_t{1} << (end - 1))) != 0) any = true;
      begin = end;
    }
    matched[i] = bits;
    if (any) out.push_back(i);
  }
  return out;
}

// The first of `candidates` (sorted indices) inside the subtree of `row`, not the row itself.
std::optional<std::size_t> firstInside(const DomIndex& dom, const std::vector<std::size_t>& candidates,
                                       std::size_t row) {
  const auto it = std::upper_bound(candidates.begin(), candidates.end(), row);
  if (it == candidates.end() || *it > dom.nodes[row].last) return std::nullopt;
  return *it;
}

}  // namespace

Expected<std::vector<Proxy>> parseCSS(std::string_view body, const catalog::Source& source) {
  return detail::guarded(source.ID, [&]() -> Expected<std::vector<Proxy>> {
    Expected<catalog::CSSRule> rule = catalog::CSSRuleSpec(source);
    if (!rule) return errorf("source %d css rule: %w", {source.ID, rule.error()});
    Expected<HtmlDocument> doc = parseHtml(withoutUnfinishedTag(body));
    if (!doc) return errorf("source %d parse html: %w", {source.ID, doc.error()});
    const std::string hint = knownProtocol(source.TypeHint);

    Owned<mycss_t> css(mycss_create());
    if (!css || mycss_init(css.get()) != MyCSS_STATUS_OK) {
      return errorf("source %d parse html: %w", {source.ID, Error("cannot create the CSS parser")});
    }
    Owned<modest_finder_t> finder(modest_finder_create_simple());
    if (!finder)
      return errorf("source %d parse html: %w", {source.ID, Error("cannot create the selector engine")});

    // The guard lets the tree exceed its budget by at most one token's worth of nodes.
    Expected<DomIndex> indexed = indexDocument(doc->tree.get(), 2 * doc->nodeBudget);
    if (!indexed) return errorf("source %d parse html: %w", {source.ID, indexed.error()});
    const DomIndex& dom = *indexed;
    const auto select = [&](const std::string& text) {
      Selector selector;
      if (!selector.compile(css.get(), text)) return std::vector<std::size_t>{};
      return selector.matchAll(dom, finder.get());
    };

    const std::vector<std::size_t> rows = select(rule->Row);
    const bool perField = !rule->Host.empty() && !rule->Port.empty();
    std::vector<std::size_t> hosts, ports;
    if (perField && !rows.empty()) {
      hosts = select(rule->Host);
      ports = select(rule->Port);
    }

    const std::size_t budget = body.size() * kTextBudgetPerBodyByte + kTextBudgetBase;
    std::size_t spent = 0;
    const auto spend = [&](std::size_t bytes) {
      spent += bytes;
      return spent <= budget;
    };
    const auto overBudget = [&] {
      return errorf("source %d css: the selected rows hold more than %d bytes of text", {source.ID, budget});
    };

    std::vector<Proxy> out;
    for (const std::size_t row : rows) {
      if (!perField) {
        const std::string_view text = dom.textOf(row);
        if (!spend(text.size())) return overBudget();
        std::vector<Proxy> found = extractHostPort(text, hint, source.ID);
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        continue;
      }
      const std::optional<std::size_t> hostAt = firstInside(dom, hosts, row);
      const std::optional<std::size_t> portAt = firstInside(dom, ports, row);
      if (!hostAt || !portAt) continue;
      const std::string_view hostText = dom.textOf(*hostAt), portText = dom.textOf(*portAt);
      if (!spend(hostText.size() + portText.size())) return overBudget();
      const std::string_view host = trimSpace(hostText);
      const std::optional<std::int64_t> port = parsePort(trimSpace(portText));
      if (!port || !validHost(host)) continue;
      out.push_back(Proxy{.Host = std::string(host), .Port = *port, .Protocol = hint, .SourceID = source.ID});
    }
    return out;
  });
}

}  // namespace qrl::scrape
