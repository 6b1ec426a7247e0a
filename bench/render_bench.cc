// One lead mail with 20 answers: sanitising the data and rendering the lead template,
// as MailLeadSender does for every message.
#include <benchmark/benchmark.h>

#include "service/senders/templates.h"
#include "service/senders/senders.h"
#include <kainjow/mustache.hpp>

#include "service/senders/content.h"
#include "tests/support/sample_lead.h"

namespace {

// Builds a lead of exactly 20 answers by cycling the sample's answers; with 3 sample answers, i =
// 4 copies sample[1] and renumbers it to answer 1004, question 2004, so every answer has its own
// ids.
senders::TemplateData LeadWithTwentyAnswers() {
  senders::TemplateData d = testsupport::SampleLead();
  const auto sample = d.AllAnswers;
  const auto titles = d.QuestionsMap;
  d.AllAnswers.clear();
  d.QuestionsMap.clear();
  for (uint64_t i = 0; i < 20; ++i) {
    model::ResultAnswer a = sample[i % sample.size()];
    const uint64_t old_id = a.AnswerID;
    a.AnswerID = 1000 + i;
    a.QuestionID = 2000 + i;
    // A title keyed by the copied answer's old id moves to the new id; answers without one get no
    // title.
    if (auto t = titles.find(old_id); t != titles.end()) d.QuestionsMap[a.AnswerID] = t->second;
    d.AllAnswers.push_back(std::move(a));
  }
  // Cleaned once here, outside the timed loops.
  d.AllAnswers = senders::CleanNullContent(d.AllAnswers);  // as the lead worker hands them over
  return d;
}

void BM_LeadMail20Answers(benchmark::State& state) {
  const senders::TemplateData data = LeadWithTwentyAnswers();
  size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration sanitises the same untouched `data`, so every pass does the full work.
    senders::TemplateData clean = senders::sanitizeHTMLData(data);
    auto html = senders::generateTextFromTemplate(clean, senders::toClientTemplate);
    if (!html.ok()) {
      state.SkipWithError("render failed");
      break;
    }
    // Only the last iteration's size survives; it becomes the html_bytes counter.
    bytes = html->size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["html_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LeadMail20Answers)->Unit(benchmark::kMicrosecond);

void BM_SanitizeOnly(benchmark::State& state) {
  const senders::TemplateData data = LeadWithTwentyAnswers();
  // Without rendering, so the render's own share is the difference from BM_LeadMail20Answers.
  for (auto _ : state) benchmark::DoNotOptimize(senders::sanitizeHTMLData(data));
}
BENCHMARK(BM_SanitizeOnly)->Unit(benchmark::kMicrosecond);

// What every mail would pay if templates were parsed anew each time.
void BM_ParseTemplate(benchmark::State& state) {
  for (auto _ : state) {
    // Each pass also copies the template text into a new string before parsing it.
    kainjow::mustache::mustache m{std::string(senders::toClientTemplate)};
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
