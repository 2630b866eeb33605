/*
 * Checks the flat vector index and normalize_vector against plain reference computations:
 * bit-exact scores, sorted top-k with ties broken by ascending chunk id, and owner and document
 * filters. Failed replace and update_document calls must leave the earlier content fully intact. A
 * randomised test applies ingests and deletes in place and compares every answer with a fresh full
 * replace. The helpers build entries, collect hit ids, compare floats by their bits and turn a
 * thrown runtime_error into its message. The last test feeds IndexBuilder more rows than it was
 * told to expect, then installs the result.
 */
#include "brastel/flat_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brastel/index_builder.h"

namespace brastel {
namespace {

// Fields go in IndexEntry order: chunk id, document, owner, ordinal, embedding. The ordinal
// defaults to 0 because most tests never look at it.
IndexEntry entry(int64_t id, std::string doc, std::string owner, std::vector<float> v, int32_t ordinal = 0) {
  return IndexEntry{id, std::move(doc), std::move(owner), ordinal, std::move(v)};
}

std::vector<int64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.chunk_id);
  return ids;
}

std::vector<int64_t> sorted_ids(const std::vector<SearchHit>& hits) {
  auto ids = ids_of(hits);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Compares floats by their raw bytes, so the tests demand identical values and not just values
// that == accepts: -0 and +0 differ here.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Returns the runtime_error's message, or "<no error>" when fn returns normally. Other exception
// types pass through and fail the test.
std::string expect_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// The norm of {3, 4} is 5, and the results must equal the float literals 0.6f and 0.8f bit for
// bit.
TEST(NormalizeVector, ScalesToUnitLengthWithFloatFactor) {
  std::vector<float> v{3, 4};
  normalize_vector(v);
  EXPECT_EQ(bits(v[0]), bits(0.6f));
  EXPECT_EQ(bits(v[1]), bits(0.8f));
}

TEST(NormalizeVector, RejectsVectorsWithoutAUsableNorm) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<std::vector<float>> cases = {
      {}, {0, 0, 0}, {1, inf}, {nan, 1}, {tiny, tiny},  // the last one's factor overflows a float
  };
  for (auto v : cases) {
    EXPECT_EQ(expect_error([&] { normalize_vector(v); }), "Embedding vector has zero norm") << v.size();
  }
  // The norm is 1e-30 and its reciprocal 1e30 still fits in a float (max about 3.4e38), so the
  // vector scales to exactly {1, 0}.
  std::vector<float> small{1e-30f, 0};  // tiny but representable: accepted
  normalize_vector(small);
  EXPECT_EQ(small[0], 1.0f);
}

// Scores must equal a plain sequential float loop over the normalised vectors, bit for bit,
// for every entry, including the lanes of a partly filled last block.
TEST(FlatIndex, ScoresAreBitIdenticalToSequentialFloatSum) {
  // A fixed seed keeps the vectors and queries the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (size_t dim : {1u, 3u, 13u, 64u}) {
    const size_t count = 37;
    std::vector<IndexEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      std::vector<float> v(dim);
      for (auto& x : v) x = dist(rng);
      entries.push_back(entry(static_cast<int64_t>(i + 1), "d" + std::to_string(i % 5), "o", v));
    }
    std::vector<std::vector<float>> normalised;
    for (const auto& e : entries) {
      normalised.push_back(e.embedding);
      normalize_vector(normalised.back());
    }
    FlatIndex index;
    index.replace(entries);
    ASSERT_EQ(index.size(), count);
    ASSERT_EQ(index.dimension(), dim);
    for (int round = 0; round < 5; ++round) {
      std::vector<float> query(dim);
      // The query is scaled by 3 so it is not unit length: search must normalise it, as the
      // reference q is normalised.
      for (auto& x : query) x = dist(rng) * 3.0f;
      std::vector<float> q = query;
      normalize_vector(q);
      // k equals the entry count, so every entry comes back and each score can be checked.
      const auto hits = index.search(query, count, {});
      ASSERT_EQ(hits.size(), count);
      for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
      for (const auto& hit : hits) {
        // Chunk ids are i + 1, so id - 1 picks the reference vector, and the document id rebuilt
        // from it shows that metadata stays with its vector.
        const auto& e = normalised[static_cast<size_t>(hit.chunk_id - 1)];
        float sum = 0.0f;
        // The reference adds components strictly in order c = 0, 1, ...; any other order of adding
        // could change the low bits.
        for (size_t c = 0; c < dim; ++c) sum += q[c] * e[c];
        EXPECT_EQ(bits(hit.score), bits(sum)) << "dim " << dim << " chunk " << hit.chunk_id;
        EXPECT_EQ(hit.document_id, "d" + std::to_string((hit.chunk_id - 1) % 5));
      }
    }
  }
}

TEST(FlatIndex, TopKKeepsTheBestAndIsSorted) {
  FlatIndex index;
  std::vector<IndexEntry> entries;
  // Entry i points at angle i * 0.1 from the query axis: smaller i scores higher.
  for (int i = 0; i < 20; ++i) {
    entries.push_back(entry(100 + i, "doc", "", {std::cos(0.1f * i), std::sin(0.1f * i)}, i));
  }
  index.replace(entries);
  // Cosines fall as i grows, so the three best are 100, 101 and 102, and the query {2, 0} must
  // give the same result as a unit query.
  EXPECT_EQ(ids_of(index.search({2, 0}, 3, {})), (std::vector<int64_t>{100, 101, 102}));
  const auto hits = index.search({1, 0}, 1, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ordinal, 0);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
  // A k larger than the index returns everything, and a huge k allocates nothing extra.
  EXPECT_EQ(index.search({1, 0}, std::numeric_limits<uint64_t>::max(), {}).size(), 20u);
}

// {1, 1} and {2, 2} normalise to the same unit vector and tie, while {1, 0} scores about 0.707.
// Ids are compared after sorting.
TEST(FlatIndex, IdenticalEmbeddingsTie) {
  FlatIndex index;
  index.replace({entry(1, "a", "", {1, 1}), entry(2, "b", "", {2, 2}), entry(3, "c", "", {1, 0})});
  const auto hits = index.search({1, 1}, 2, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, hits[1].score);
  EXPECT_EQ(sorted_ids(hits), (std::vector<int64_t>{1, 2}));
}

TEST(FlatIndex, FiltersByOwnerAndDocuments) {
  FlatIndex index;
  std::vector<IndexEntry> entries;
  const char* docs[] = {"a", "b", "c", "d"};
  const char* owners[] = {"alice", "Alice", "", "alice"};
  // 24 entries over four documents give six per document, hence 6 * expect_docs.size() hits. The
  // rising second component makes scores differ.
  for (int i = 0; i < 24; ++i) {  // several blocks, documents interleaved
    entries.push_back(entry(i, docs[i % 4], owners[i % 4], {1.0f, 0.01f * i}));
  }
  index.replace(entries);
  struct Case {
    std::string owner;
    std::unordered_set<std::string> ids;
    std::vector<std::string> expect_docs;
  };
  // An empty owner and an empty id set each mean no filter. Unknown ids such as "zzz" match
  // nothing and raise no error.
  const std::vector<Case> cases = {
      {"", {}, {"a", "b", "c", "d"}},
      {"alice", {}, {"a", "d"}},  // byte-exact: "Alice" is another owner
      {"ali", {}, {}},            // no prefix match
      {"", {"b", "c", "zzz"}, {"b", "c"}},
      {"alice", {"a", "b"}, {"a"}},
      {"", {"zzz"}, {}},
  };
  for (const auto& c : cases) {
    SearchFilter filter{c.owner, c.ids};
    const auto hits = index.search({1, 0}, 100, filter);
    std::set<std::string> got;
    for (const auto& h : hits) got.insert(h.document_id);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.expect_docs) << c.owner;
    EXPECT_EQ(hits.size(), 6 * c.expect_docs.size());
  }
}

TEST(FlatIndex, OwnerFilterTestsEachEntrysOwnOwner) {
  // One document id met again, not next to its first entry, with another owner.
  FlatIndex index;
  // Document "a" carries owners x, y and x across non-adjacent entries, so a filter that judged a
  // document by its first entry's owner would fail here.
  index.replace({entry(1, "a", "x", {1, 0}), entry(2, "b", "y", {1, 0.1f}), entry(3, "a", "y", {1, 0.2f}),
                 entry(4, "a", "x", {1, 0.3f})});
  const std::pair<SearchFilter, std::vector<int64_t>> cases[] = {
      {{"y", {}}, {2, 3}},
      {{"x", {}}, {1, 4}},
      {{"y", {"a"}}, {3}},
      {{"", {"a"}}, {1, 3, 4}},
  };
  for (const auto& [filter, expected] : cases) {
    const auto hits = index.search({1, 0}, 10, filter);
    EXPECT_EQ(sorted_ids(hits), expected) << filter.owner;
    for (const auto& h : hits) EXPECT_EQ(h.document_id, h.chunk_id == 2 ? "b" : "a");
  }
}

TEST(FlatIndex, QueryChecks) {
  FlatIndex empty;
  EXPECT_EQ(empty.dimension(), 0u);
  // On an empty index a query of any dimension returns no hits and no error.
  EXPECT_TRUE(empty.search({1, 2, 3}, 5, {}).empty());

  FlatIndex index;
  index.replace({entry(1, "a", "", {1, 0})});
  // With k = 0 the call returns empty before the dimension check, so a mismatched query does not
  // throw.
  EXPECT_TRUE(index.search({1, 2, 3}, 0, {}).empty());  // k = 0 checks nothing
  EXPECT_EQ(expect_error([&] { index.search({1, 2, 3}, 1, {}); }),
            "Query embedding dimension does not match index");
  // A zero query is refused with normalize_vector's own message.
  EXPECT_EQ(expect_error([&] { index.search({0, 0}, 1, {}); }), "Embedding vector has zero norm");
}

TEST(FlatIndex, CountsTheEntriesOfOtherDocuments) {
  FlatIndex index;
  EXPECT_EQ(index.count_outside("a"), 0u);
  index.replace({entry(1, "a", "", {1, 0}), entry(2, "b", "", {1, 1}), entry(3, "a", "", {0, 1}),
                 entry(4, "c", "", {1, 0})});
  // "a" holds ids 1 and 3, so 4 - 2 = 2 entries lie outside it. "b" holds one, giving 3, and an
  // unknown document counts all 4.
  EXPECT_EQ(index.count_outside("a"), 2u);
  EXPECT_EQ(index.count_outside("b"), 3u);
  EXPECT_EQ(index.count_outside("unknown"), 4u);
  index.replace({entry(1, "a", "", {1, 0})});
  EXPECT_EQ(index.count_outside("a"), 0u);
}

TEST(FlatIndex, FailedReplaceKeepsPreviousContent) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<IndexEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{entry(5, "x", "", {1, 0}), entry(6, "x", "", {})}, "Empty embedding in index"},
      {{entry(5, "x", "", {1, 0}), entry(6, "x", "", {1, 0, 0})}, "Mixed embedding dimensions in index"},
      {{entry(5, "x", "", {0, 0})}, "Embedding vector has zero norm"},
      {{entry(5, "x", "", {inf, 0})}, "Embedding vector has zero norm"},
  };
  // Each case puts a bad entry after a good one or alone, and the whole replace must be refused:
  // size, dimension and the top hit of the earlier two-entry content stay as they were.
  for (const auto& c : cases) {
    FlatIndex index;
    index.replace({entry(1, "a", "", {1, 0}), entry(2, "a", "", {0, 1})});
    EXPECT_EQ(expect_error([&] { index.replace(c.entries); }), c.message);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.dimension(), 2u);
    EXPECT_EQ(ids_of(index.search({1, 0}, 1, {})), (std::vector<int64_t>{1}));
  }
  FlatIndex index;
  index.replace({entry(1, "a", "", {1, 0})});
  // An empty replace clears the index, and its dimension returns to 0.
  index.replace({});
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.dimension(), 0u);
}

// Equal scores come out by ascending chunk id wherever the entries sit, and of several entries tied
// at the k-th score the ones with the smallest ids are kept.
TEST(FlatIndex, TiesAreOrderedByChunkIdWhateverTheLayout) {
  FlatIndex index;
  // Against {1, 1}, ids 7, 3 and 4 normalise to the same vector and tie, while 5 scores lower. So
  // k = 2 gives 3 and 4, and k = 4 gives 3, 4, 7, then 5.
  index.replace({entry(7, "a", "", {1, 1}), entry(3, "b", "", {2, 2}), entry(5, "c", "", {1, 0}),
                 entry(4, "d", "", {3, 3})});
  EXPECT_EQ(ids_of(index.search({1, 1}, 2, {})), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(ids_of(index.search({1, 1}, 4, {})), (std::vector<int64_t>{3, 4, 7, 5}));
  // The slot document b leaves is taken by a later entry with a larger id.
  index.update_document("b", {});
  // With id 3 gone and id 9 added, the tied ids are 4, 7 and 9, still ascending, followed by 5.
  index.update_document("e", {entry(9, "e", "", {1, 1})});
  EXPECT_EQ(ids_of(index.search({1, 1}, 2, {})), (std::vector<int64_t>{4, 7}));
  EXPECT_EQ(ids_of(index.search({1, 1}, 9, {})), (std::vector<int64_t>{4, 7, 9, 5}));
}

TEST(FlatIndex, DocumentUpdatesReplaceDeleteAndRefuseLikeReplace) {
  const float inf = std::numeric_limits<float>::infinity();
  FlatIndex index;
  // update_document replaces every entry of the named document, and an empty list deletes it.
  index.update_document("a", {entry(1, "a", "o", {1, 0}), entry(2, "a", "o", {0, 1})});
  index.update_document("b", {entry(3, "b", "p", {1, 1})});
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.dimension(), 2u);
  struct Case {
    std::vector<IndexEntry> entries;
    std::string message;
  };
  const std::vector<Case> refused = {
      {{entry(5, "a", "o", {1, 0}), entry(6, "a", "o", {})}, "Empty embedding in index"},
      {{entry(5, "a", "o", {1, 0}), entry(6, "a", "o", {1, 0, 0})}, "Mixed embedding dimensions in index"},
      {{entry(5, "a", "o", {1, 0, 0})}, "Mixed embedding dimensions in index"},  // b keeps dimension 2
      {{entry(5, "a", "o", {0, 0})}, "Embedding vector has zero norm"},
      {{entry(5, "a", "o", {inf, 0})}, "Embedding vector has zero norm"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(expect_error([&] { index.update_document("a", c.entries); }), c.message);
    EXPECT_EQ(index.size(), 3u);
    // An unchanged index answers {1, 0} with 1 (score 1), 3 (about 0.707), then 2 (score 0).
    EXPECT_EQ(ids_of(index.search({1, 0}, 3, {})), (std::vector<int64_t>{1, 3, 2}));
  }
  // A re-ingest may move the document to another owner.
  index.update_document("a", {entry(8, "a", "p", {1, 0})});
  // Ids 8 and 3 now both belong to owner p and score 1 and about 0.707, and owner o has nothing
  // left.
  EXPECT_EQ(ids_of(index.search({1, 0}, 9, SearchFilter{"p", {}})), (std::vector<int64_t>{8, 3}));
  EXPECT_TRUE(index.search({1, 0}, 9, SearchFilter{"o", {}}).empty());
  EXPECT_EQ(index.count_outside("a"), 1u);
  // Once a document is all the index holds, its new vectors may have another dimension.
  index.update_document("b", {});
  index.update_document("a", {entry(9, "a", "p", {0, 0, 2})});
  EXPECT_EQ(index.dimension(), 3u);
  // Only the new three-dimensional vector remains, and it is the single hit.
  EXPECT_EQ(ids_of(index.search({0, 0, 1}, 9, {})), (std::vector<int64_t>{9}));
  index.update_document("a", {});
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.dimension(), 0u);
  // Deleting an unknown document is a no-op and raises no error.
  index.update_document("unknown", {});
  EXPECT_EQ(index.size(), 0u);
}

// Random ingests (a document's entries replaced by new ones with higher ids, as the store assigns
// them) and deletes, applied in place, against a full replace with the same entries in chunk id
// order, as the start-up load gives them. Few distinct vectors make many exact ties; enough entries
// span several segments.
TEST(FlatIndex, InPlaceUpdatesAnswerExactlyLikeAFullReload) {
  // At dimension 3, {0, 0, 0, 5} truncates to all zeros, which is why zero vectors are patched
  // before use.
  const std::vector<std::vector<float>> patterns = {{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 1},
                                                    {1, 1, 1, 1}, {0, 0, 0, 5}, {2, 1, 0, 3}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> owners = {"", "o1", "o2"};
    std::map<std::string, std::vector<IndexEntry>> stored;
    int64_t next_id = 1;
    size_t dimension = 4;
    FlatIndex updated;
    for (int step = 0; step < 120; ++step) {
      const std::string id = "d" + std::to_string(pick(40));
      std::vector<IndexEntry> entries;
      // About two steps in three ingest the document and the rest delete it, with an empty entry
      // list.
      if (pick(3) != 0) {
        const size_t others = stored.size() - stored.count(id);
        // The dimension is only changed when no other document is stored, which the index accepts
        // per the previous test.
        if (others == 0) dimension = pick(2) == 0 ? 4 : 3;  // the index may change dimension when empty
        const std::string owner = owners[pick(owners.size())];
        // Every seventh step may ingest up to 400 entries, otherwise up to 30.
        const size_t n = 1 + pick(step % 7 == 0 ? 400 : 30);
        for (size_t i = 0; i < n; ++i) {
          std::vector<float> v = patterns[pick(patterns.size())];
          v.resize(dimension);
          if (v == std::vector<float>(dimension, 0.0f)) v[0] = 1;
          // next_id only grows, so a re-ingest always brings higher ids than any entry before it.
          entries.push_back(entry(next_id++, id, owner, v, static_cast<int32_t>(i)));
        }
      }
      updated.update_document(id, entries);
      if (entries.empty()) {
        stored.erase(id);
      } else {
        stored[id] = entries;
      }

      std::vector<IndexEntry> all;
      for (const auto& [doc_id, list] : stored) all.insert(all.end(), list.begin(), list.end());
      // The reference gets all stored entries in ascending chunk id order.
      std::sort(all.begin(), all.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.chunk_id < b.chunk_id; });
      FlatIndex reloaded;
      reloaded.replace(all);
      ASSERT_EQ(updated.size(), reloaded.size()) << "seed " << seed << " step " << step;
      ASSERT_EQ(updated.dimension(), reloaded.dimension()) << "seed " << seed << " step " << step;
      if (all.empty()) continue;

      std::vector<float> query = patterns[pick(patterns.size())];
      query.resize(dimension);
      // One component is raised by 0 to 2 to vary the query, and an all-zero result is patched
      // because a zero query is refused.
      query[pick(dimension)] += static_cast<float>(pick(3));
      if (query == std::vector<float>(dimension, 0.0f)) query[0] = 1;
      // The filters mix documents that surely exist (the first and last stored) with random ids
      // that may not, and owners o1 and o2 that a document may or may not have.
      const std::vector<SearchFilter> filters = {
          SearchFilter{}, SearchFilter{"o1", {}},
          SearchFilter{"", {"d" + std::to_string(pick(40)), "d" + std::to_string(pick(40)), all.back().document_id}},
          SearchFilter{"o2", {all.front().document_id, "d" + std::to_string(pick(40))}}};
      for (const SearchFilter& filter : filters) {
        // k runs from 1 up to a value larger than any index here, so both cut-offs at the k-th
        // score and full answers are compared.
        for (const uint64_t k : {1u, 3u, 16u, 100000u}) {
          const auto a = updated.search(query, k, filter);
          const auto b = reloaded.search(query, k, filter);
          ASSERT_EQ(a.size(), b.size()) << "seed " << seed << " step " << step << " k " << k;
          for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].chunk_id, b[i].chunk_id) << "seed " << seed << " step " << step << " k " << k << " i " << i;
            ASSERT_EQ(a[i].document_id, b[i].document_id);
            ASSERT_EQ(a[i].ordinal, b[i].ordinal);
            // Scores must match bit for bit: building the index in place must not change the
            // arithmetic.
            ASSERT_EQ(bits(a[i].score), bits(b[i].score));
          }
        }
      }
    }
  }
}

TEST(IndexBuilder, GrowsBeyondTheExpectedCountAndInstalls) {
  // Nineteen rows arrive although the builder was told to expect 2, and each passes the same three
  // floats.
  IndexBuilder builder(2);  // the count said 2, but more rows arrive
  const float v[3] = {0, 3, 4};
  for (int i = 0; i < 19; ++i) builder.add(i, "d" + std::to_string(i % 3), "o", i, v, 3);
  FlatIndex index;
  index.install(builder.finish());
  EXPECT_EQ(index.size(), 19u);
  const auto hits = index.search({0, 3, 4}, 30, SearchFilter{"o", {"d1"}});
  // Ids with i % 3 == 1 in 0..18 belong to d1: 1, 4, 7, 10, 13 and 16. Their vector equals the
  // query, so each scores about 1.
  EXPECT_EQ(sorted_ids(hits), (std::vector<int64_t>{1, 4, 7, 10, 13, 16}));
  for (const auto& h : hits) EXPECT_NEAR(h.score, 1.0f, 1e-6);
}

}  // namespace
}  // namespace brastel
