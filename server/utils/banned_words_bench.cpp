// One banned-word check of a 10,000-byte text against 500 entries (half "exact",
// half "contains"): an ordinary text, and a near miss (10,000 x "a" against words
// "aaa...ab"). Both the whole check (settings read from a real database file, list
// compiled once) and the matcher alone.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "db/init.h"
#include "utils/banned_words.h"
#include "utils/word_filter.h"

namespace {
using namespace qirova;

// Even indexes are exact, which gives 250 entries of each kind. Near-miss words have 8 to 47
// letters "a" before the "b": index 39 gives 47, and index 40 starts again at 8, so words repeat.
std::vector<utils::BannedWordEntry> entries(bool near_miss) {
  std::vector<utils::BannedWordEntry> out;
  for (int i = 0; i < 500; ++i) {
    std::string w = near_miss ? std::string(size_t(8 + i % 40), 'a') + "b" : "badword" + std::to_string(i) + "x";
    out.push_back({w, i % 2 == 0});
  }
  return out;
}

std::string text(bool near_miss) {
  // Almost every position begins like a word and fails only at the missing "b", the costly case
  // for a naive matcher.
  if (near_miss) return std::string(10000, 'a');
  std::string s;
  while (s.size() < 10000) s += "The quick brown fox jumps over the lazy dog, and then some more words. ";
  // The loop overshoots, so the text is cut to exactly 10,000 bytes.
  return s.substr(0, 10000);
}

void BM_Matcher(benchmark::State& st) {
  bool nm = st.range(0) == 1;
  // Built outside the timed loop, so only apply is measured.
  utils::WordFilter f(entries(nm));
  std::string t = text(nm);
  for (auto _ : st) benchmark::DoNotOptimize(f.apply(t, true, "***"));
}
// Argument 0 is the ordinary text, 1 the near miss.
BENCHMARK(BM_Matcher)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Check(benchmark::State& st) {
  bool nm = st.range(0) == 1;
  // The process id keeps parallel runs out of each other's database.
  auto dir = std::filesystem::temp_directory_path() / ("bw-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto d = db::init((dir / "b.db").string(), "", "banned-words-bench-secret-0123456789abcdef", "", false, nullptr);
  if (!d) return st.SkipWithError(d.error().message.c_str());
  boost::json::array list;
  for (const auto& e : entries(nm)) list.push_back({{"word", e.word}, {"match", e.exact ? "exact" : "contains"}});
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"banned_words_enabled", "true"}, {"banned_words", boost::json::serialize(list)}, {"banned_words_action", "replace"}})
    (void)(*d)->exec("INSERT INTO server_settings (`key`, value) VALUES (?, ?) ON CONFLICT(`key`) DO UPDATE SET value = excluded.value",
                     k, v);
  std::string t = text(nm);
  // The first call reads the settings and compiles the list; later ones find both cached, since
  // nothing writes settings here.
  for (auto _ : st) benchmark::DoNotOptimize(utils::CheckBannedWords(**d, t));
  // The database is closed before its directory is deleted.
  d->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Check)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
