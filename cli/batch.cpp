#include "batch.h"

#include <filesystem>
#include <iostream>

#include "leftovers.h"
#include "output_plan.h"
#include "page_job.h"
#include "progress.h"
#include "run_report.h"
#include "text.h"

namespace vcli {

int RunBatch(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    const std::vector<Plan> plans = PlanOutputs(o, mode, givenNames);
    std::vector<std::string> outputs = {o.summaryName, o.reportName, o.pdfName};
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
    run.names.Claim({o.summaryName, o.reportName, o.pdfName});
    if (!o.pdfName.empty()) {
        run.pdf.emplace(o.pdfName);
    }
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
    bool pdfFailed = false;
    if (run.pdf) {
        // The pages that were worked or kept, in input order; a failed page is left out.
        try {
            const std::size_t pages = run.pdf->Pages();
            run.pdf->Commit();
            if (!o.quiet) {
                std::cout << "wrote " << Printable(o.pdfName, true) << " (bit maps of " << pages
                          << (pages == 1 ? " page" : " pages") << ", Group 4 PDF"
                          << (run.failed != 0 ? "; the pages that failed are left out" : "")
                          << ")\n";
            }
        } catch (const std::exception &e) {
            progress.Clear();
            std::cerr << "velloris: " << Printable(e.what()) << "\n";
            pdfFailed = true;
        }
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
    if (imagesFailed != 0 || pdfFailed) {
        return kExitFailure;
    }
    // A page that lost its content is no failure unless the run asked for that.
    return o.strict && run.warnings != 0 ? kExitFailure : 0;
}

}  // namespace vcli
