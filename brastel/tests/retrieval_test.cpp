#include "brastel/retrieval.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brastel {
namespace {

SearchHit hit(int64_t id, float score = 0.0f, std::string doc = "d", int32_t ordinal = 0) {
  return SearchHit{id, std::move(doc), ordinal, score};
}

std::vector<int64_t> ids(const std::vector<SearchHit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(RetrievalMode, ParsesExactNamesOnly) {
  EXPECT_EQ(parse_retrieval_mode(""), RetrievalMode::dense);
  for (auto mode : {RetrievalMode::dense, RetrievalMode::hybrid, RetrievalMode::precise}) {
    EXPECT_EQ(parse_retrieval_mode(retrieval_mode_name(mode)), mode);
  }
  for (const char* bad : {"Dense", " dense", "dense ", "HYBRID", "rerank"}) {
    try {
      parse_retrieval_mode(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "retrieval_mode must be one of: dense, hybrid, precise");
    }
  }
  EXPECT_STREQ(retrieval_mode_name(static_cast<RetrievalMode>(7)), "dense");
}

TEST(MakeFts5Query, QuotesTokensAndDropsEverythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Wi-Fi setup \"guide\"?", "\"Wi\" OR \"Fi\" OR \"setup\" OR \"guide\""},
      {"a_b c-d", "\"a_b\" OR \"c\" OR \"d\""},
      {" ,.;:!? \"' () * ^ - + \t\n", ""},
      {"", ""},
      {"Café crème", "\"Café\" OR \"crème\""},
      {"NEAR(x y) col:val AND x x", "\"NEAR\" OR \"x\" OR \"y\" OR \"col\" OR \"val\" OR \"AND\" OR \"x\" OR \"x\""},
      {std::string("a\0b", 3), "\"a\" OR \"b\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(make_fts5_query(in), out) << in;
}

TEST(UnionCandidates, DenseFirstThenBm25OnlyHits) {
  EXPECT_TRUE(union_candidates({}, {}).empty());
  const auto out = union_candidates({hit(5, 0.9f), hit(3, 0.8f), hit(5, 0.1f)},
                                    {hit(7, 12.0f), hit(3, 11.0f), hit(1, 10.0f)});
  EXPECT_EQ(ids(out), (std::vector<int64_t>{5, 3, 7, 1}));
  EXPECT_EQ(out[1].score, 0.8f);  // the dense score of a chunk found by both
  EXPECT_EQ(out[2].score, 12.0f);
}

TEST(ReciprocalRankFusion, WorkedExample) {
  // Chunk 10: dense #1 and BM25 #3; chunk 30: BM25 #1 only; chunk 20: dense #2 only.
  const std::vector<SearchHit> dense = {hit(10, 0.9f, "dense-doc", 4), hit(20, 0.8f)};
  const std::vector<SearchHit> bm25 = {hit(30, 5.0f), hit(40, 4.0f), hit(10, 3.0f, "bm25-doc", 9)};
  const auto fused = reciprocal_rank_fusion(dense, bm25, 60, 10);
  ASSERT_EQ(ids(fused), (std::vector<int64_t>{10, 30, 20, 40}));
  EXPECT_EQ(fused[0].score, static_cast<float>(1.0 / 61 + 1.0 / 63));
  EXPECT_EQ(fused[0].document_id, "dense-doc");  // fields of the dense hit
  EXPECT_EQ(fused[0].ordinal, 4);
  EXPECT_EQ(fused[1].score, static_cast<float>(1.0 / 61));
  EXPECT_EQ(fused[2].score, static_cast<float>(1.0 / 62));

  EXPECT_EQ(ids(reciprocal_rank_fusion(dense, bm25, 60, 1)), (std::vector<int64_t>{10}));
  EXPECT_TRUE(reciprocal_rank_fusion(dense, bm25, 60, 0).empty());
  EXPECT_TRUE(reciprocal_rank_fusion({}, {}, 60, 5).empty());
}

TEST(ReciprocalRankFusion, EqualScoresGoToSmallerChunkId) {
  // First in dense only vs first in BM25 only: equal scores, chunk id decides in any input order.
  EXPECT_EQ(ids(reciprocal_rank_fusion({hit(9)}, {hit(4)}, 60, 5)), (std::vector<int64_t>{4, 9}));
  EXPECT_EQ(ids(reciprocal_rank_fusion({hit(4)}, {hit(9)}, 60, 5)), (std::vector<int64_t>{4, 9}));
  // Doubles that differ but round to the same float count as equal.
  const uint64_t k = 100000000;
  const auto fused = reciprocal_rank_fusion({hit(8), hit(2)}, {}, k, 5);
  ASSERT_EQ(fused[0].score, fused[1].score);
  EXPECT_EQ(ids(fused), (std::vector<int64_t>{2, 8}));
}

TEST(ReciprocalRankFusion, RejectsZeroRrfK) {
  try {
    reciprocal_rank_fusion({hit(1)}, {}, 0, 5);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "hybrid_rrf_k must be > 0");
  }
}

}  // namespace
}  // namespace brastel
