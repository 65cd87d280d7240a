#include "batch.h"

#include <filesystem>
#include <iostream>

#include "leftovers.h"
#include "output_plan.h"
#include "page_job.h"
#include "progress.h"
#include "run_report.h"

namespace vcli {

int RunBatch(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    const std::vector<Plan> plans = PlanOutputs(o, mode, givenNames);
    std::vector<std::string> outputs = {o.summaryName, o.reportName};
    RunState run;
    for (const Plan &plan : plans) {
        run.names.AddInput(plan.input);
        outputs.insert(outputs.end(), {plan.rawName, plan.map, plan.curve, plan.plot});
    }
    run.records.emplace(o.outDir, RecordedOptions(o, mode));
    if (!o.reportName.empty()) {
        run.reportFolder = std::filesystem::path(AbsolutePath(o.reportName)).parent_path().string();
        run.pictureFolder = PictureFolder(o.reportName);
    }
    // The folders of the records and of the report's pictures hold temporary files too.
    outputs.insert(outputs.end(), {run.records->Folder() + "/x",
                                   run.pictureFolder.empty() ? "" : run.pictureFolder + "/x"});
    RemoveLeftovers(outputs);
    run.names.Claim({o.summaryName, o.reportName});
    if (!o.summaryName.empty()) {
        run.summary.emplace(o.summaryName);
        run.summary->Write(SummaryHeader());
        run.journal.emplace(JournalName(o.summaryName), SummaryHeader());
    }
    if (!o.reportName.empty()) {
        run.report.emplace(o.reportName);
        run.report->Write(ReportStart(
            "velloris " + std::string(mode == Mode::kAuto ? "auto" : "binarize") + ": " +
            std::to_string(plans.size()) + (plans.size() == 1 ? " image" : " images")));
    }
    Progress progress(plans.size(), o.quiet);
    std::size_t imagesFailed = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        progress.Working(i, plans[i].input, 0, 1);
        ImageJob job(plans[i], mode, o, run, progress, i);
        const PageStatus outcome = job.Run();
        progress.Clear();
        progress.Done(i, plans[i].input, StatusName(outcome));
        imagesFailed += outcome == PageStatus::kFailed ? 1u : 0u;
    }
    if (run.report) {
        run.report->Write(ReportEnd(run.ok, run.warnings, run.failed, run.skipped));
        run.report->Commit();
    }
    if (run.summary) {
        run.summary->Commit();
        run.journal->Remove();
    }
    if (imagesFailed != 0 && plans.size() > 1) {
        std::cerr << "velloris: " << imagesFailed << " of " << plans.size() << " images failed\n";
    }
    if (imagesFailed != 0) {
        return kExitFailure;
    }
    // A page that lost its content is no failure unless the run asked for that.
    return o.strict && run.warnings != 0 ? kExitFailure : 0;
}

}  // namespace vcli
