// zorva_mod status: what an install run would do, without doing it.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace zorva_mod {
namespace {

// A listed name hash for people: hex when it is one, else what was listed
// (a nested value only by its kind: descriptions come from anywhere).
std::string listed_hash_text(const zorva::planned_file& file) {
    // A parsed hash comes first. The raw listed value is looked at only when there is none, which
    // is when a person needs to see what was written instead.
    if (file.hash) return zorva::format_hash(*file.hash);
    using kind = zorva::listed_value::kind;
    // An absent value and a listed null read the same. The presence test has to stay on the left,
    // because the right side dereferences name_hash.
    if (!file.name_hash || file.name_hash->type() == kind::null) return "(missing)";
    if (file.name_hash->type() == kind::array || file.name_hash->type() == kind::object)
        return "(" + std::string(file.name_hash->type_name()) + ")";
    std::string text = file.name_hash->text();
    // The result never exceeds 40 bytes: a text of 40 stays whole, one of 41 becomes its first 37
    // and three dots. It is not escaped here, so print_left_out_files passes it through shown().
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// Text that may be absent: null when empty.
document optional_text(const std::string& text) { return text.empty() ? document() : document(text); }

// A problem's line: its file, then its message, which names the file only
// once ("a.zorvamod.json: a.zorvamod.json: ..." is not what a player reads).
std::string problem_line(const std::string& file, const std::string& message) {
    // A message that opens with the file's name and a space already uses it as its subject, so it
    // is left alone. An empty file name must leave here too, or the line would start with a bare
    // ": ".
    if (file.empty() || message.starts_with(file + " ")) return message;
    const std::string prefix = file + ": ";
    // With file "a.json", both "a.json: bad key" and "bad key" come out as "a.json: bad key".
    return prefix + (message.starts_with(prefix) ? message.substr(prefix.size()) : message);
}

// The conflicts each mod takes part in, as indices into report.conflicts in
// their order, by the mod's index in the install order: a mod wins those
// whose winner it is and loses the others (only those the archive index
// lists: a file it does not list is never written, and no mod wins it).
std::vector<std::vector<std::size_t>> conflicts_of_mods(const zorva::install_report& report) {
    // One slot for each mod of the plan, empty when it has no conflict, so callers can index by
    // install position without a check.
    std::vector<std::vector<std::size_t>> shares(report.plan.mods.size());
    for (std::size_t c = 0; c < report.conflicts.size(); ++c) {
        if (!report.conflicts[c].in_archive_index) continue;
        // Winner and losers are recorded alike; write_enabled_mods tells them apart later. If
        // conflict 0 is between mods 0 and 2 and conflict 1 between mods 1 and 2, the slots become
        // {0}, {1} and {0, 1}.
        for (const auto index : report.conflicts[c].mods) shares[index].push_back(c);
    }
    return shares;
}

// Used for the files of enabled and disabled mods alike, through begin_mod, so a key added here
// shows up in both lists.
void write_file(json_writer& out, const zorva::planned_file& file) {
    out.begin_object();
    out.key("name_hash");
    // The value is a number when the hash was parsed and a string otherwise, so a reader of this
    // document has to accept both types.
    file.hash ? out.number(*file.hash) : out.string(listed_hash_text(file));
    out.key("in_archive_index").boolean(file.in_archive_index);
    out.key("in_package").boolean(file.in_package);
    out.key("package_offset");
    // The test is for presence, not for value: an offset of 0 is written as 0, and null means that
    // no offset is known. The size below works the same way.
    file.package_offset ? out.number(*file.package_offset) : out.null();
    out.key("size");
    file.size ? out.number(*file.size) : out.null();
    out.key("wins").boolean(file.wins);
    out.end_object();
}

// Both branches write the same five keys in the same order, so a reader finds each key whether or
// not there is a record. A key added to one branch belongs in the other too.
void write_record(json_writer& out, const zorva::install_report& report) {
    out.begin_object();
    if (!report.record) {
        // No record and no complaint means that none was found; a complaint without a record means
        // that one was there but was rejected. print_record draws the same line in words.
        out.key("state").string(report.record_problem.empty() ? "none" : "untrusted");
        out.key("written_at").null();
        out.key("tool").null();
        out.key("mods").null();
        out.key("problem").optional_string(report.record_problem);
        return out.end_object();
    }
    out.key("state").string("present");
    out.key("written_at").string(report.record->written_at);
    out.key("tool").string(report.record->tool);
    // A record of a run that installed no mods gives an empty array here, while the branch without
    // a record gives null.
    out.key("mods").begin_array();
    for (const auto& mod : report.record->mods) {
        out.begin_object();
        out.key("description").string(mod.description);
        out.key("fdata_hash").number(mod.fdata_hash);
        out.key("package_number").number(mod.package_number);
        out.key("files_replaced").number(mod.files_replaced);
        out.end_object();
    }
    out.end_array();
    out.key("problem").null();
    out.end_object();
}

// What every element of `mods` and `disabled_mods` holds: its keys up to
// "files" here, in order; the caller writes "wins" and "loses" and closes it.
struct mod_element {
    // The path, text and file list members are references into the report. The callers build the
    // element inside the call to begin_mod, so it never outlives what it points to; storing one
    // for later would need copies.
    const std::filesystem::path& description;
    // The callers fill this struct by position, and neighbouring bools convert to each other
    // without complaint. Reordering the members means changing both braced lists in the same step.
    bool enabled;
    bool installed;
    // Counted from 1 in install order; a disabled mod has no place in that order and gives null.
    std::optional<std::size_t> position;
    bool ordered;
    std::optional<std::uint32_t> fdata_hash;
    const std::filesystem::path& package;
    bool package_present;
    std::optional<int> number;
    // Tells whether the package's entries were read. When false, "in_package": false on a file
    // does not show that the package lacks it.
    bool scanned;
    const std::string& problem;
    const std::vector<zorva::planned_file>& files;
};

void begin_mod(json_writer& out, const mod_element& m) {
    out.begin_object();
    // Just the last part of the path goes out, so the document does not reveal the folder's full
    // location through its mods.
    out.key("description").string(zorva::utf8_name(m.description.filename()));
    out.key("enabled").boolean(m.enabled);
    out.key("installed").boolean(m.installed);
    out.key("position");
    m.position ? out.number(*m.position) : out.null();
    out.key("ordered").boolean(m.ordered);
    out.key("fdata_hash");
    m.fdata_hash ? out.number(*m.fdata_hash) : out.null();
    out.key("package");
    // An empty path means that no package is known, which is written as null and not as an empty
    // name.
    m.package.empty() ? out.null() : out.string(zorva::utf8_name(m.package.filename()));
    out.key("package_present").boolean(m.package_present);
    out.key("number");
    m.number ? out.number(*m.number) : out.null();
    out.key("scanned").boolean(m.scanned);
    out.key("problem").optional_string(m.problem);
    out.key("files").begin_array();
    for (const auto& file : m.files) write_file(out, file);
    out.end_array();
}

// Joins three lists that share the install order's index: plan.mods, report.files and
// report.installed_now. The conflicts are grouped by mod beforehand, so each mod visits its own
// conflicts and not the whole list.
void write_enabled_mods(json_writer& out, const zorva::install_report& report) {
    const auto& plan = report.plan;
    const auto shares = conflicts_of_mods(report);
    // The winner of each conflict by name, made once for all its losers.
    std::vector<std::string> winners(report.conflicts.size());
    // Slots of conflicts outside the archive index stay empty strings. They are never read,
    // because conflicts_of_mods leaves those same conflicts out of the shares.
    for (std::size_t c = 0; c < report.conflicts.size(); ++c)
        if (report.conflicts[c].in_archive_index)
            winners[c] = zorva::utf8_name(plan.mods[report.conflicts[c].winner].description.filename());
    out.begin_array();
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        const auto& mod = plan.mods[i];
        // installed_now may be shorter than the plan, and a mod past its end counts as not
        // installed. report.files has no such guard and must hold an entry for each mod. The
        // position is i + 1, so the first mod is 1.
        begin_mod(out, {mod.description, true, i < report.installed_now.size() && report.installed_now[i], i + 1,
                        mod.ordered, mod.fdata_hash, mod.package, mod.package_present, mod.number,
                        mod.entries.has_value(), mod.problem, report.files[i]});
        // For a conflict between mods 0 and 2 that mod 2 wins, mod 2 gets the bare hash in "wins",
        // and mod 0 gets an object in "loses" with the hash and mod 2's name.
        out.key("wins").begin_array();
        for (const auto c : shares[i])
            if (report.conflicts[c].winner == i) out.number(report.conflicts[c].name_hash);
        out.end_array();
        out.key("loses").begin_array();
        for (const auto c : shares[i]) {
            // The shares mix wins and losses; those already written under "wins" are passed over
            // here.
            if (report.conflicts[c].winner == i) continue;
            out.begin_object();
            out.key("name_hash").number(report.conflicts[c].name_hash);
            out.key("winner").string(winners[c]);
            out.end_object();
        }
        out.end_array();
        out.end_object();
    }
    out.end_array();
}

void write_disabled_mods(json_writer& out, const zorva::install_report& report) {
    const auto& plan = report.plan;
    out.begin_array();
    for (const auto& d : report.disabled_mods) {
        // A disabled mod the order file lists keeps its place there.
        std::string enabled_name = zorva::utf8_name(d.description.filename());
        // The suffix is cut off by length alone, so each name in disabled_mods has to end with it.
        // What remains is the name the order file would use.
        enabled_name.resize(enabled_name.size() - zorva::disabled_suffix.size());
        // Without an order file the left side is false and the list is not touched. The comparison
        // is of exact UTF-8 text, so a difference in letter case counts as another mod.
        const bool ordered = plan.order && std::any_of(plan.order->mods.begin(), plan.order->mods.end(), [&](const auto& listed) {
                                 return zorva::utf8_name(listed.name) == enabled_name;
                             });
        // Position and number are null and "scanned" is false for each disabled mod, because it
        // takes no part in the planned run.
        begin_mod(out, {d.description, false, d.installed, std::nullopt, ordered, d.fdata_hash, d.package,
                        d.package_present, std::nullopt, false, d.problem, d.files});
        // Disabled mods do not compete for files. The two arrays are still written, empty, so that
        // elements of both lists have the same keys.
        out.key("wins").begin_array();
        out.end_array();
        out.key("loses").begin_array();
        out.end_array();
        out.end_object();
    }
    out.end_array();
}

void write_conflicts(json_writer& out, const zorva::install_report& report) {
    const auto& plan = report.plan;
    out.begin_array();
    for (const auto& c : report.conflicts) {
        out.begin_object();
        out.key("name_hash").number(c.name_hash);
        out.key("mods").begin_array();
        // The names follow the order of c.mods, whose values are positions in plan.mods, not in
        // the list of conflicts.
        for (const auto index : c.mods) out.string(zorva::utf8_name(plan.mods[index].description.filename()));
        out.end_array();
        // A file the archive index does not list is never written: no mod wins it.
        out.key("winner");
        c.in_archive_index ? out.string(zorva::utf8_name(plan.mods[c.winner].description.filename())) : out.null();
        // This asks only whether a choice exists for the hash. It can therefore be true while
        // "winner" is null, when the chosen file is not in the archive index.
        out.key("chosen").boolean(plan.chosen.contains(c.name_hash));
        out.key("in_archive_index").boolean(c.in_archive_index);
        out.end_object();
    }
    out.end_array();
}

void write_installed_packages(json_writer& out, const zorva::install_report& report) {
    out.begin_array();
    for (const auto& p : report.installed) {
        out.begin_object();
        out.key("number").number(p.number);
        out.key("fdata_hash").number(p.fdata_hash);
        out.key("package").string(zorva::utf8_name(p.package.filename()));
        out.key("package_present").boolean(p.package_present);
        out.key("descriptions").begin_array();
        // These are mods of the current plan that use the package. The array is empty when none
        // does, which print_installed shows as "none now".
        for (const auto index : p.mods) out.string(zorva::utf8_name(report.plan.mods[index].description.filename()));
        out.end_array();
        out.end_object();
    }
    out.end_array();
}

document backups_json(const std::optional<zorva::backup_check>& backups) {
    // Null means that no check was made, which differs from a check that found something wrong;
    // that one shows in the states below.
    if (!backups) return nullptr;
    const auto& b = *backups;
    const auto file = [](const zorva::index_file_check& check) {
        return document{{"state", zorva::name_backup_state(check.state)}, {"detail", optional_text(check.detail)}};
    };
    // The outer state is a judgement on both files together, while each inner object keeps the
    // state of its own file. print_backups uses the same judgement, but takes its text where this
    // takes its id.
    return {{"state", zorva::judge_overall_backup_state(b).id}, {"root.rdb", file(b.rdb)}, {"root.rdx", file(b.rdx)}};
}

// Two sources can report a failure. A failed planning step comes first, with its own step, kind
// and message; a write failure is reported only when the plan itself went through. Null means that
// neither applies.
document failure_json(const zorva::install_report& report) {
    const auto& plan = report.plan;
    if (plan.failed_step)
        return {{"step", zorva::name_install_step(*plan.failed_step)},
                {"kind", zorva::name_error_kind(plan.failure_kind)},
                {"message", plan.failure}};
    // A write failure carries only a message, so its step and kind are fixed here.
    if (!report.write_failure.empty())
        return {{"step", "write"},
                {"kind", zorva::name_error_kind(zorva::error_kind::permission_denied)},
                {"message", report.write_failure}};
    return nullptr;
}

void write_problems(json_writer& out, const zorva::install_report& report) {
    out.begin_array();
    for (const auto& p : report.problems) {
        out.begin_object();
        // The kinds are more than labels: verdict_of compares them with literal strings to count
        // the mods left out, so renaming one changes that count.
        out.key("kind").string(p.kind);
        out.key("file").string(zorva::utf8_name(p.file.filename()));
        out.key("problem").string(p.problem);
        out.key("next_step").string(p.next_step);
        out.key("blocking").boolean(p.blocking);
        out.end_object();
    }
    out.end_array();
}

void write_names(json_writer& out, const std::vector<std::filesystem::path>& files) {
    out.begin_array();
    // The names keep the order given and are not escaped for a terminal; print_disabled and
    // print_notes do that for their own output.
    for (const auto& f : files) out.string(zorva::utf8_name(f.filename()));
    out.end_array();
}

// The status document, printed as it is made: its lists grow with the
// mods, and a data set of thousands of descriptions must not hold them all
// as a document.
void print_status_json(const zorva::install_report& report) {
    const auto& plan = report.plan;
    // Pieces are written in the order of the calls, so nothing can be added to an earlier part
    // once a later one has begun.
    json_writer out;
    out.begin_object();
    out.key("schema").number(json_schema);
    out.key("dataset").string(dataset_name(plan.folder));
    out.key("install_state").string(zorva::name_install_state(report.state));
    out.key("install_state_reason").string(report.state_reason);
    // A bare key like this one is completed by the helper on the next line, which must write
    // exactly one value. A statement that writes anything between the two would take the key for
    // itself.
    out.key("install_record");
    write_record(out, report);
    out.key("order_file");
    // The file's fixed name is written when an order file was read, and null when there is none.
    plan.order ? out.string(zorva::mod_order_filename) : out.null();
    out.key("chosen").begin_array();
    // plan.chosen maps a name hash to the position of a mod in plan.mods, so the second part is an
    // index and not a mod.
    for (const auto& [hash, m] : plan.chosen) {
        out.begin_object();
        out.key("name_hash").number(hash);
        out.key("mod").string(zorva::utf8_name(plan.mods[m].description.filename()));
        out.end_object();
    }
    out.end_array();
    out.key("mods");
    write_enabled_mods(out, report);
    out.key("disabled_mods");
    write_disabled_mods(out, report);
    out.key("conflicts");
    write_conflicts(out, report);
    // Names only, from report.disabled; "disabled_mods" above holds the detailed elements.
    out.key("disabled");
    write_names(out, report.disabled);
    out.key("run_in_progress").boolean(report.run_in_progress);
    out.key("kept_files");
    write_names(out, report.kept_files);
    out.key("installed_packages");
    write_installed_packages(out, report);
    out.key("entries_without_package").begin_array();
    for (const auto& e : report.entries_without_package) {
        out.begin_object();
        out.key("name_hash").number(e.name_hash);
        out.key("number").number(e.number);
        out.key("package").string(zorva::utf8_name(e.package.filename()));
        out.end_object();
    }
    out.end_array();
    out.key("archive_index").string(zorva::utf8_name(report.archive_index.filename()));
    // Backups and failure have a small, fixed size, so they are built as documents and written in
    // one piece, unlike the lists that grow with the mods.
    out.key("backups").whole(backups_json(report.backups));
    out.key("install_would_fail").boolean(report.install_would_fail());
    out.key("failure").whole(failure_json(report));
    out.key("problems");
    write_problems(out, report);
    out.key("notes").begin_array();
    for (const auto& n : report.notes) {
        out.begin_object();
        out.key("kind").string(n.kind);
        out.key("file").string(zorva::utf8_name(n.file));
        out.key("note").string(n.note);
        out.end_object();
    }
    out.end_array();
    out.key("next_step").optional_string(report.next_step);
    out.end_object();
    out.finish();
}

// A name or a message as it goes to the terminal: one line, control
// characters escaped.
std::string shown(const std::string& text) { return zorva::console::escape_for_terminal(text, false); }

// The verdict in one line: would an install run succeed, and what it would
// change.
std::string verdict_of(const zorva::install_report& report) {
    const auto& plan = report.plan;
    // Failure is settled before anything is counted, since the counts below describe a run that
    // gets to its end. The message comes from the plan if a step failed there, else from the write
    // check.
    if (report.install_would_fail())
        return "an install run would FAIL, changing nothing: " +
               shown(plan.failed_step ? plan.failure : report.write_failure);
    std::size_t replaced = 0;
    // Only files marked as winning are counted. With one mod listing 5 files and winning 3, and
    // another winning both of its 2, the verdict says "5 files", not 7.
    for (const auto& files : report.files)
        replaced += static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](auto& f) { return f.wins; }));
    // These two kinds of problem each stand for one mod that the run would skip and still succeed,
    // so they are added to the verdict and do not turn it into a failure.
    std::size_t left_out = 0;
    for (const auto& p : report.problems)
        if (p.kind == "description_name" || p.kind == "changes_no_file") ++left_out;
    std::string verdict;
    // This test comes before the one for an empty plan. A folder without mods that is already up
    // to date is thus told that nothing would change, not that the game's index files would be put
    // back.
    if (report.state == zorva::install_state::up_to_date)
        verdict = "an install run would succeed and change nothing: root.rdb and root.rdx already hold the " +
                  std::to_string(plan.mods.size()) + (plan.mods.size() == 1 ? " mod" : " mods") + " present";
    else if (plan.mods.empty())
        verdict = "an install run would succeed and put the game's own index files back (no mod is present)";
    else
        verdict = "an install run would succeed: it would write root.rdb and root.rdx with " +
                  std::to_string(plan.mods.size()) + (plan.mods.size() == 1 ? " mod" : " mods") + " (" +
                  std::to_string(replaced) + (replaced == 1 ? " file" : " files") + " of the game replaced)";
    // Added to whichever success text was picked, including those that say nothing would change.
    if (left_out > 0)
        verdict += "; " + std::to_string(left_out) + (left_out == 1 ? " mod would not be installed" : " mods would not be installed") +
                   " (see Problems)";
    return verdict;
}

// A mod of the plan by its description's name, for the terminal.
std::string mod_name(const zorva::install_report& report, std::size_t i) {
    return shown(zorva::utf8_name(report.plan.mods[i].description.filename()));
}

// What matters first: the state, the verdict, the problems at a glance and
// the one next step.
void print_summary(const zorva::install_report& report, std::ostream& out) {
    out << "Install state: " << zorva::name_install_state(report.state) << " (" << shown(report.state_reason) << ")\n";
    out << "Verdict: " << verdict_of(report) << '\n';
    // Counted ahead of the output because both the number and the verb depend on it: three
    // problems with one blocking give "3 (1 blocks the install run)".
    const auto blocking = std::count_if(report.problems.begin(), report.problems.end(), [](auto& p) { return p.blocking; });
    if (report.problems.empty())
        out << "Problems: none\n";
    else
        out << "Problems: " << report.problems.size() << " (" << blocking
            << (blocking == 1 ? " blocks" : " block") << " the install run), listed below\n";
    out << "Next step: " << (report.next_step.empty() ? "none: nothing is to be done" : shown(report.next_step)) << '\n';
    if (report.run_in_progress)
        out << "Another run of the installer or of zorva_mod is working in this folder now: what is shown may "
               "change when it ends.\n";
}

void print_problems(const zorva::install_report& report, std::ostream& out) {
    // Nothing is printed for an empty list, not even a heading, because print_summary has already
    // said "Problems: none".
    if (report.problems.empty()) return;
    out << "\nProblems:\n";
    for (const auto& p : report.problems) {
        const std::string file = zorva::utf8_name(p.file.filename());
        // The line is joined first and escaped afterwards. problem_line compares the start of the
        // message with the file name, and that works only while both are in their raw form.
        out << "  " << shown(problem_line(file, p.problem))
            << (p.blocking ? "" : " (this does not stop the install run)") << "\n    next step: " << shown(p.next_step)
            << '\n';
    }
}

void print_mods(const zorva::install_report& report, std::ostream& out) {
    const auto& plan = report.plan;
    out << '\n';
    if (plan.mods.empty()) {
        out << "Mods: none (no *.zorvamod.json in this folder)\n";
        return;
    }
    // The count of ordered mods is worded as "the first N", which holds because listed mods come
    // before the unlisted ones in the plan.
    out << "Mods, in the order the install run takes them"
        << (plan.order ? " (" + std::string(zorva::mod_order_filename) + " lists the first " +
                             std::to_string(std::count_if(plan.mods.begin(), plan.mods.end(),
                                                          [](const auto& m) { return m.ordered; })) +
                             "; the others follow in name order)"
                       : std::string())
        << ":\n";
    // Nine headings, and the row below must supply nine cells in the same order.
    table mods({"#", "description", "installed", "package", "package file", "number", "files", "in index", "in package"});
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        const auto& mod = plan.mods[i];
        const auto& files = report.files[i];
        const auto in_index = std::count_if(files.begin(), files.end(), [](auto& f) { return f.in_archive_index; });
        const auto in_package = std::count_if(files.begin(), files.end(), [](auto& f) { return f.in_package; });
        // A dash means "not known" and 0 means "counted, none found". The file count needs a
        // description that was read, the index count also needs a readable archive index, and the
        // package count needs the package's entries.
        mods.add({std::to_string(i + 1), mod_name(report, i),
                  i < report.installed_now.size() && report.installed_now[i] ? "yes" : "no",
                  mod.package.empty() ? "-" : zorva::utf8_name(mod.package.filename()),
                  mod.package.empty() ? "-" : mod.package_present ? "present" : "missing",
                  mod.number ? std::to_string(*mod.number) : "-", mod.mod ? std::to_string(files.size()) : "-",
                  report.archive_index_read && mod.mod ? std::to_string(in_index) : "-",
                  mod.entries ? std::to_string(in_package) : "-"});
    }
    mods.print(out);
}

void print_conflicts(const zorva::install_report& report, std::ostream& out) {
    const auto& plan = report.plan;
    out << '\n';
    if (report.conflicts.empty()) {
        out << "Conflicts: none\n";
    } else {
        out << "Conflicts (files that several mods supply; the later mod wins"
            << (plan.chosen.empty() ? "" : ", or the one chosen with zorva_mod prefer") << "):\n";
        table conflicts({"name hash", "mods", "winner"});
        for (const auto& c : report.conflicts) {
            std::string mods;
            // The comma is added only once the list holds a name, so it stands between names and
            // never at the start.
            for (auto index : c.mods) mods += (mods.empty() ? "" : ", ") + mod_name(report, index);
            // A conflict outside the archive index still gets a row, marked as such in two cells.
            // Its winner is not looked up, and "(chosen)" is left out, since the run ignores the
            // file.
            conflicts.add({zorva::format_hash(c.name_hash) + (c.in_archive_index ? "" : " (not in the archive index)"), mods,
                           c.in_archive_index ? mod_name(report, c.winner) + (plan.chosen.contains(c.name_hash) ? " (chosen)" : "")
                                              : "none (ignored)"});
        }
        conflicts.print(out);
    }
    // This stands after both branches because a choice can exist for a file that no longer has a
    // conflict; it would otherwise stay hidden behind "Conflicts: none".
    if (plan.chosen.empty()) return;
    out << "Files chosen to come from one mod whatever the order (zorva_mod prefer):\n";
    table chosen({"name hash", "mod"});
    for (const auto& [hash, m] : plan.chosen) chosen.add({zorva::format_hash(hash), mod_name(report, m)});
    chosen.print(out);
}

// The files the archive index does not list (their count unless `all`),
// and the files missing from their package.
void print_left_out_files(const zorva::install_report& report, bool all, std::ostream& out) {
    const auto& plan = report.plan;
    table unlisted({"mod", "name hash"});
    table missing({"mod", "name hash"});
    std::size_t unlisted_count = 0;
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        for (const auto& file : report.files[i]) {
            // The flag means something only when the index was read. Without this test, an
            // unreadable index could make files look unlisted.
            if (report.archive_index_read && !file.in_archive_index) {
                ++unlisted_count;
                unlisted.add({mod_name(report, i), shown(listed_hash_text(file))});
            }
            // Checked apart from the index test, so one file can appear in both tables. A mod
            // whose package entries were not read adds no rows.
            if (plan.mods[i].entries && !file.in_package) missing.add({mod_name(report, i), shown(listed_hash_text(file))});
        }
    }
    out << '\n';
    // The unreadable index has to be tested first: its table is empty as well, and the next branch
    // would report "none" for something that was never checked.
    if (!report.archive_index_read) {
        out << "Files the archive index does not list: unknown (it could not be read)\n";
    } else if (unlisted.empty()) {
        out << "Files the archive index does not list: none\n";
    } else if (!all) {
        out << "Files the archive index does not list: " << unlisted_count
            << " (the install run ignores them; zorva_mod status --all lists them)\n";
    } else {
        out << "Files the archive index does not list (the install run ignores them):\n";
        unlisted.print(out);
    }
    out << '\n';
    // This list is printed in full whatever `all` says; that flag shortens only the one above.
    if (missing.empty()) {
        out << "Files missing from their package: none\n";
    } else {
        out << "Files missing from their package:\n";
        missing.print(out);
    }
}

void print_backups(const zorva::install_report& report, std::ostream& out) {
    out << '\n';
    if (!report.backups) {
        out << "Backups: cannot be checked\n";
        return;
    }
    const auto& b = *report.backups;
    out << "Backups: " << zorva::judge_overall_backup_state(b).text << '\n';
    table backups({"file", "state"});
    // The pairs hold pointers, so one loop body serves both files without copying their checks.
    for (auto [name, check] : {std::pair{"root.rdb", &b.rdb}, std::pair{"root.rdx", &b.rdx}}) {
        std::string state(zorva::describe_backup_state(check->state));
        if (!check->detail.empty()) state += ": " + shown(check->detail);
        backups.add({name, state});
    }
    backups.print(out);
}

void print_disabled(const zorva::install_report& report, std::ostream& out) {
    out << '\n';
    if (report.disabled.empty()) {
        out << "Disabled mods: none\n";
        return;
    }
    out << "Disabled mods (zorva_mod enable NAME puts one back):\n";
    for (std::size_t i = 0; i < report.disabled.size(); ++i) {
        out << "  " << shown(zorva::utf8_name(report.disabled[i].filename()));
        // The two lists are read in step: entry i of disabled_mods has to describe entry i of
        // disabled. If the detailed list is shorter, the name is still printed, without the
        // remark.
        if (i < report.disabled_mods.size() && report.disabled_mods[i].installed)
            out << " (still installed: the next install run takes it out)";
        out << '\n';
    }
}

// The packages installed now, and installed entries whose package is missing.
void print_installed(const zorva::install_report& report, std::ostream& out) {
    out << '\n';
    if (report.installed.empty()) {
        out << "Installed packages: none\n";
    } else {
        // The heading names the source of the list: with a record, it is what the last run noted;
        // without one, it is whatever root.rdx holds beyond its backup.
        out << (report.record ? "Installed packages (the records the last install run appended to root.rdx):\n"
                              : "Installed packages (records of root.rdx after its backup's):\n");
        table installed({"number", "package", "package file", "descriptions"});
        for (const auto& p : report.installed) {
            std::string mods;
            for (auto index : p.mods) mods += (mods.empty() ? "" : ", ") + mod_name(report, index);
            installed.add({std::to_string(p.number), zorva::shown_name(p.package.filename()),
                           p.package_present ? "present" : "missing", mods.empty() ? "none now" : mods});
        }
        installed.print(out);
    }
    // Left out when there is nothing to report, as this section is about a fault and not a regular
    // part of the status.
    if (report.entries_without_package.empty()) return;
    out << "\nInstalled entries whose package file is missing:\n";
    table entries({"name hash", "number", "package"});
    for (const auto& e : report.entries_without_package)
        entries.add({zorva::format_hash(e.name_hash), std::to_string(e.number), zorva::shown_name(e.package.filename())});
    entries.print(out);
}

void print_record(const zorva::install_report& report, std::ostream& out) {
    out << '\n';
    // The same three cases as in write_record: a record that is used, one that was rejected with a
    // reason, and none at all. In the last two the reader is told that the state was judged in
    // another way.
    if (report.record) {
        out << "Install record: written " << shown(report.record->written_at) << " by " << shown(report.record->tool);
        if (report.record->mods.empty()) out << ", no mods installed";
        out << "\n";
        for (const auto& mod : report.record->mods)
            out << "  installed " << shown(mod.description) << " as package " << mod.package_number << " ("
                << mod.files_replaced << (mod.files_replaced == 1 ? " file" : " files") << " in root.rdb)\n";
    } else if (!report.record_problem.empty()) {
        out << "Install record: not trusted (" << shown(report.record_problem)
            << "); the state above is judged by the files' form, and the next install run writes a new record\n";
    } else {
        out << "Install record: none yet; the state above is judged by the files' form, and the next install run "
               "writes one\n";
    }
}

// The near-misses, the kept files, and the last word.
void print_notes(const zorva::install_report& report, std::ostream& out) {
    // Notes and kept files appear only when there are some; the closing line below is printed in
    // either case.
    if (!report.notes.empty()) {
        out << "\nNotes (files the install run passes over):\n";
        for (const auto& n : report.notes) out << "  " << shown(n.note) << '\n';
    }
    if (!report.kept_files.empty()) {
        out << "\nKept index files (originals adopt-update replaced, index files as a run found them; delete them "
               "once the game works):\n";
        for (const auto& k : report.kept_files) out << "  " << shown(zorva::utf8_name(k.filename())) << '\n';
    }
    // This uses the same test as the exit code in run_status, so the last line and the code agree.
    out << '\n'
        << (report.install_would_fail() ? "An install run would fail; nothing was written.\n"
                                        : "An install run would succeed; nothing was written.\n");
}

// The order matters to the texts: the summary says problems are "listed below", the verdict points
// to "Problems", and print_record speaks of "the state above". Moving a section can make such a
// phrase wrong.
void print_status(const zorva::install_report& report, bool all, std::ostream& out) {
    print_summary(report, out);
    print_problems(report, out);
    print_mods(report, out);
    print_conflicts(report, out);
    print_left_out_files(report, all, out);
    print_backups(report, out);
    print_disabled(report, out);
    print_installed(report, out);
    print_record(report, out);
    print_notes(report, out);
}

}  // namespace

void declare_status(CLI::App& sub, arguments& args) {
    declare_dataset(sub, args, true);
    // Affects the text output only. The JSON document holds every file of each mod with its own
    // "in_archive_index", whether or not this flag is given.
    sub.add_flag("--all", args.all, "List every file the archive index does not list (else only their count)");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

int run_status(const arguments& args) {
    // The report is made once and only read afterwards, so both output forms and the exit code
    // rest on the same findings.
    const auto report = zorva::report_install(args.dataset_path());
    if (args.json)
        print_status_json(report);
    else {
        // Every name and message is escaped on its own as it is put in.
        std::ostringstream text;
        // The text is gathered in memory and sent out in one piece, so an exception while it is
        // being made leaves no half-printed status.
        print_status(report, args.all, text);
        std::cout << text.str();
    }
    // Pushes the status out before the error line is printed, so the two appear in that order when
    // they share a terminal.
    std::cout.flush();
    if (report.install_would_fail()) {
        zorva::console::print_error_line("zorva_mod: an install run would fail: " +
                                         (report.plan.failed_step ? report.plan.failure : report.write_failure));
        // A script can rely on this code in both output modes. Only install_would_fail() decides
        // it, so a listed problem that does not block still ends with 0.
        return 1;
    }
    return 0;
}

}  // namespace zorva_mod
