/*
 * Expands the name patterns into one Plan per input and refuses names that would be written twice
 * or over an input. PlanNames does this without making anything on disk, first through
 * CheckOptions and then through one NameClaims object that sees every name. ListInputs prints that
 * result, while PlanOutputs goes on to make the folders and check the paths. A name shared between
 * inputs refuses just the later input; a clash with an input file or with a run-wide output ends
 * the run with UsageError.
 */
#include "run/output_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "outputs/map_formats.h"
#include "outputs/output_files.h"
#include "outputs/summary_journal.h"
#include "outputs/text.h"

namespace vcli {

// With the pattern {dir}/{stem}-bw.png, the input /s/a/p1.tif, the common folder /s and the out
// folder out, the name is out/a/p1-bw.png. An empty pattern, for an output not asked for, stays
// empty.
std::string OutputName(const std::string &pattern, const std::string &input,
                       const std::string &outDir, const std::string &common) {
    if (pattern.empty()) {
        return {};
    }
    const std::filesystem::path in(input);
    std::string text = ReplaceAll(pattern, kStem, in.stem().string());
    if (text.find(kExt) != std::string::npos) {
        const std::string extension = in.extension().string();
        // extension() keeps its dot, which is dropped here: p1.tif gives tif, and a file without
        // an extension gives an empty text.
        text = ReplaceAll(text, kExt, extension.empty() ? "" : extension.substr(1));
    }
    if (text.find(kDir) != std::string::npos) {
        const std::filesystem::path folder =
            std::filesystem::absolute(in).lexically_normal().parent_path();
        text = ReplaceAll(text, kDir, folder.lexically_relative(common).string());
    }
    std::filesystem::path name(text);
    // An input right in the common folder has "." as its relative folder, so {dir}/p1.png becomes
    // ./p1.png, and normalising makes that p1.png. A name without {dir} is left as it was typed.
    if (pattern.find(kDir) != std::string::npos) {
        name = name.lexically_normal();
    }
    if (name.is_absolute() || outDir == ".") {
        return name.string();
    }
    return (std::filesystem::path(outDir) / name).string();
}

// A format that can hold all pages still gets a file per page once the name contains {page}.
bool SharedByPages(const std::string &name, MapFormat format) {
    return MapFormatOf(format).allPagesInOneFile && name.find(kPage) == std::string::npos;
}

// Page 3 of 12 turns a-bw.png into a-bw-{page}.png and then a-bw-03.png; the zeros make the names
// sort in page order. A single page gets no number unless the name itself holds {page}.
std::string PageName(const std::string &name, int page, int pageCount, bool shared) {
    if (name.empty() || shared) {
        return name;
    }
    std::string pattern = name;
    if (pageCount > 1 && pattern.find(kPage) == std::string::npos) {
        const std::filesystem::path path(pattern);
        const std::string extension = path.extension().string();
        pattern = pattern.substr(0, pattern.size() - extension.size()) + "-" + kPage + extension;
    }
    std::string number = std::to_string(page);
    const std::size_t digits = std::to_string(pageCount).size();
    if (number.size() < digits) {
        number.insert(0, digits - number.size(), '0');
    }
    return ReplaceAll(pattern, kPage, number);
}

// An input is kept by path and by device and inode, so that an output name that is a hard link to
// it is recognised too.
void NameClaims::AddInput(const std::string &name) {
    const Key key = KeyOf(name);
    inputPaths_.insert(key.path);
    if (key.id) {
        inputIds_.insert(*key.id);
    }
}

// All or nothing: the names are gathered in local sets and recorded only once the whole list has
// passed, so a refused input takes no name away from later ones. An empty result means that the
// names were claimed.
std::string NameClaims::Claim(const std::vector<std::string> &names, const std::string &owner,
                              std::string *clashOwner) {
    std::set<std::string> paths;
    std::set<Id> ids;
    for (const std::string &name : names) {
        if (name.empty()) {
            continue;
        }
        const Key key = KeyOf(name);
        if (inputPaths_.count(key.path) != 0 || (key.id && inputIds_.count(*key.id) != 0)) {
            return name + ": is one of the input images and would be overwritten";
        }
        const auto byPath = outputPaths_.find(key.path);
        const auto byId = key.id ? outputIds_.find(*key.id) : outputIds_.end();
        // The inserts also test: they fail when this same list already holds the name or file,
        // which catches two outputs of one input that meet. The owner reported is then the caller
        // itself.
        if (byPath != outputPaths_.end() || byId != outputIds_.end() ||
            !paths.insert(key.path).second || (key.id && !ids.insert(*key.id).second)) {
            if (clashOwner != nullptr) {
                *clashOwner = byPath != outputPaths_.end() ? byPath->second
                              : byId != outputIds_.end()   ? byId->second
                                                           : owner;
            }
            return name + ": two outputs would be written to this name";
        }
    }
    for (const std::string &path : paths) {
        outputPaths_.emplace(path, owner);
    }
    for (const Id &id : ids) {
        outputIds_.emplace(id, owner);
    }
    return {};
}

// weakly_canonical resolves links in the part of the path that exists and normalises the rest, so
// a name not yet on disk gets a key as well. Such a name has no id and is compared by path alone.
NameClaims::Key NameClaims::KeyOf(const std::string &name) {
    Key key;
    std::error_code error;
    key.path = std::filesystem::weakly_canonical(name, error).string();
    if (error) {
        key.path = std::filesystem::absolute(name).lexically_normal().string();
    }
    struct stat status {};
    if (stat(name.c_str(), &status) == 0) {
        key.id = Id(status.st_dev, status.st_ino);
    }
    return key;
}

namespace {

void MakeFolder(const std::filesystem::path &folder, const std::string &what) {
    // The parent of a bare file name is an empty path, for which there is nothing to make. A
    // folder that already exists is no error below.
    if (folder.empty() || folder == ".") {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileFailure(folder.string(), what + ": " + error.message());
    }
}

// The folder of an output whose pattern is relative: below the out folder, made as needed. An
// absolute name's folder must exist.
void MakeParentFolder(const std::string &pattern, const std::string &name) {
    // The pattern is tested, not the name: under an absolute out folder the expanded name is
    // absolute even when the pattern was relative.
    if (!name.empty() && !std::filesystem::path(pattern).is_absolute()) {
        MakeFolder(std::filesystem::path(name).parent_path(), "cannot create the folder");
    }
}

// Why `input` is not processed: its name `clash` is also `earlier`'s; the placeholder that
// would tell the two apart, when one would.
std::string Refusal(const std::string &input, const std::string &earlier, const std::string &clash,
                    const std::string &common) {
    std::string text = input + ": not processed, nothing written for it: " + clash;
    if (earlier.empty()) {
        return text;
    }
    if (earlier == input) {
        return text + " (the input is given twice)";
    }
    text += ", which " + earlier + " writes too";
    // Each placeholder is expanded alone for both inputs. Inputs a/x.tif and b/x.tif differ in
    // {dir}, which is tried first; x.tif and x.jpg in one folder differ in {ext}.
    const auto differs = [&](const char *placeholder) {
        return OutputName(placeholder, input, ".", common) !=
               OutputName(placeholder, earlier, ".", common);
    };
    for (const char *placeholder : {kDir, kExt, kStem}) {
        if (differs(placeholder)) {
            return text + "; put " + placeholder + " in the name to tell them apart";
        }
    }
    return text + " (the same input given twice)";
}

}  // namespace

namespace {

// Every input's names and claims, and the summary's and the report's names put in the out
// folder; nothing made on disk yet.
std::vector<Plan> PlanNames(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    CheckOptions(o, mode, givenNames);
    std::vector<Plan> plans;
    NameClaims claims;
    // Every input is entered before the first claim, so that the first input's output cannot take
    // the name of an input further down the list.
    for (const std::string &image : o.images) {
        claims.AddInput(image);
    }
    auto claim = [&](const std::string &name) {
        const std::string clash = claims.Claim({name});
        if (!clash.empty()) {
            throw UsageError(clash);
        }
    };
    const std::string &common = o.commonFolder;
    const auto given = [&](const char *option) {
        return std::find(givenNames.begin(), givenNames.end(), option) != givenNames.end();
    };
    for (std::size_t i = 0; i < o.images.size(); ++i) {
        const std::string &image = o.images[i];
        Plan plan;
        plan.input = image;
        plan.fromFolder = i < o.fromFolder.size() && o.fromFolder[i];
        plan.isRaw = IsRawInput(image, o.rawInput);
        // A folder's files mirror its folders below the out folder, unless a name is given.
        const std::string folder = plan.fromFolder ? std::string(kDir) + "/" : "";
        // The byte map only when --raw names it, so always as given.
        plan.rawName = OutputName(o.rawName, image, o.outDir, common);
        // Without --map, /s/a/p1.tif found below /s gets the pattern {dir}/{stem}-bw.png and so
        // a/p1-bw.png in the out folder.
        plan.map = o.noMap ? std::string()
                           : OutputName((given("--map") ? "" : folder) + o.mapName, image, o.outDir,
                                        common);
        plan.curve = OutputName(o.curveName, image, o.outDir, common);
        plan.plot = OutputName(o.plotName, image, o.outDir, common);
        std::string earlier;
        const std::string clash =
            claims.Claim({plan.rawName, plan.map, plan.curve, plan.plot}, image, &earlier);
        // The kind of clash is told by its wording, so this text must match the message in Claim.
        if (clash.find("is one of the input images") != std::string::npos) {
            throw UsageError(clash);
        }
        if (!clash.empty()) {
            plan.refused = Refusal(image, earlier, clash, common);
        }
        // Refused plans are kept, so that plans and o.images share their indexes and ListInputs
        // can show them.
        plans.push_back(plan);
    }
    // These names are replaced in place by their expanded forms. They are claimed after the names
    // of all inputs, so a clash with one of those is reported here and ends the run.
    for (std::string *name : {&o.summaryName, &o.reportName, &o.pdfName}) {
        *name = OutputName(*name, "", o.outDir);
        claim(*name);
    }
    // The summary's journal is written and removed as any output is.
    if (!o.summaryName.empty()) {
        claim(JournalName(o.summaryName));
    }
    return plans;
}

}  // namespace

std::vector<Plan> PlanOutputs(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    // PlanNames overwrites these three names, and MakeParentFolder needs the patterns as typed.
    const std::string summaryPattern = o.summaryName;
    const std::string reportPattern = o.reportName;
    const std::string pdfPattern = o.pdfName;
    const std::vector<Plan> plans = PlanNames(o, mode, givenNames);
    // The command line is good: the out folder, and the folders below it that relative names
    // ask for, are made before anything is processed.
    MakeFolder(o.outDir, "cannot create the output folder");
    // Pairs each pattern, which PlanNames leaves unchanged, with the Plan member that holds its
    // expanded name.
    const std::vector<std::pair<const std::string *, std::string Plan::*>> patterns = {
        {&o.rawName, &Plan::rawName},
        {&o.mapName, &Plan::map},
        {&o.curveName, &Plan::curve},
        {&o.plotName, &Plan::plot}};
    for (const Plan &plan : plans) {
        // Nothing is written for a refused input, so no folder is made for it.
        if (!plan.refused.empty()) {
            continue;
        }
        for (const auto &[pattern, name] : patterns) {
            MakeParentFolder(*pattern, plan.*name);
        }
    }
    MakeParentFolder(summaryPattern, o.summaryName);
    MakeParentFolder(reportPattern, o.reportName);
    MakeParentFolder(pdfPattern, o.pdfName);
    // The paths are checked only after the loop above has made the folders for every input.
    for (const Plan &plan : plans) {
        if (!plan.refused.empty()) {
            continue;
        }
        for (const std::string *name : {&plan.rawName, &plan.map, &plan.curve, &plan.plot}) {
            if (!name->empty()) {
                CheckOutputPath(*name);
            }
        }
    }
    for (const std::string *name : {&o.summaryName, &o.reportName, &o.pdfName}) {
        if (!name->empty()) {
            CheckOutputPath(*name);
        }
    }
    if (!o.summaryName.empty()) {
        CheckOutputPath(JournalName(o.summaryName));
    }
    return plans;
}

void ListInputs(Options &o, Mode mode, const std::vector<std::string> &givenNames,
                std::ostream &out) {
    // Stopping at PlanNames means that a listing makes no folders, though a mistake in the command
    // line still throws.
    const std::vector<Plan> plans = PlanNames(o, mode, givenNames);
    const char end = o.listInputsNull ? '\0' : '\n';
    out << "base-dir\t" << o.commonFolder << end;
    for (const Plan &plan : plans) {
        // Being refused outweighs where the input came from: a refused file from a folder is
        // listed as refused, not found.
        const char *kind = !plan.refused.empty() ? "refused" : plan.fromFolder ? "found" : "given";
        out << kind << '\t' << plan.input << end;
    }
    // Buffered text may fail to be written only at the flush, so the stream is tested after it; a
    // full disk would otherwise go unnoticed.
    out.flush();
    if (!out) {
        throw FileFailure("standard output", "cannot write the list of inputs");
    }
}

}  // namespace vcli
