/*
 * Turns the subcommand command line into filled option structs and starts the matching run. Parse
 * registers the subcommands with CLI11, binding their options to the fields of a single ParsedRun,
 * and validators judge each value's text while CLI11 parses. Rules that span several options are
 * checked by hand afterwards, and then either RunBatch or one of the Run* functions gets the
 * structs and its status is returned. SelectsSubcommands is the separate test for whether the
 * command line has this form, and RunSubcommands wraps Parse so that running out of memory becomes
 * an exit status.
 */
#include "driver/subcommands.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "driver/batch.h"
#include "driver/subcommand_runs.h"
#include "trivox/trivox.h"

namespace trivox_cli {
namespace {

// Read by SelectsSubcommands and by the error prefix in Parse. The names must match those passed
// to add_subcommand: one registered there but absent here would be taken for the first argument of
// the positional form.
constexpr const char* SUBCOMMAND_NAMES[] = {"analyze", "synth", "resynth", "f0", "info"};

// A number in [low, high] (both finite): refuses NaN and infinities, which a
// plain range test lets through. `shown` replaces the range in the help when
// the true range depends on the input.
CLI::Validator NumberIn(double low, double high, const std::string& unit = "",
                        const std::string& shown = "") {
  const std::string range = CLI::detail::to_string(low) + " to " + CLI::detail::to_string(high) +
                            (unit.empty() ? "" : " " + unit);
  // The validator outlives this call, so the lambda holds the bounds and the range text by value.
  // An empty result means accepted; other text becomes the error message.
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // ERANGE alone is no reason: an underflow (1e-320) is a number, and an
        // overflow comes back infinite and is out of range below.
        if (text.empty() || end == nullptr || *end != '\0') return "'" + text + "' is not a number";
        if (!std::isfinite(value) || value < low || value > high)
          return text + " is out of range (" + range + ")";
        return std::string();
      },
      shown.empty() ? range : shown);
}

// A file or folder name: an empty one would only fail later with a message
// that names nothing.
CLI::Validator NonEmptyPath() {
  // Attached to the path options by the loop in Parse that runs once they are registered.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return text.empty() ? std::string("an empty path") : std::string();
      },
      "");
}

CLI::Validator DecimationValue() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "auto") return std::string();
        char* end = nullptr;
        // strtol saturates on overflow, so a huge number fails the range test. "6.5" is refused
        // because parsing stops at the point, and "" is refused before its value matters.
        const long value = std::strtol(text.c_str(), &end, 10);
        // The message and the help text spell out 12, so they must change together with
        // kMaxDecimation.
        if (text.empty() || *end != '\0' || value < 1 || value > kMaxDecimation)
          return "'" + text + "' must be auto or a whole number from 1 to 12";
        return std::string();
      },
      "auto or 1 to 12");
}

// One object serves every subcommand: analyze and resynth, for example, bind their own --f0-floor
// to the same field. CLI11 keeps references to these fields, so the object must stay in place
// until parsing is over.
struct ParsedRun {
  RunOptions run;
  BatchOptions batch;
  // Kept as text, because K and N are two values; Parse splits it into the batch options once it
  // is known that several inputs are processed.
  std::string shard;
  AnalysisOptions analysis;
  SynthesisOptions synthesis;
  // The single input of synth, f0 and info; analyze and resynth collect theirs in batch.inputs.
  std::string input;
  std::string output;
  // This and the next two are plain binding targets. Parse copies each into its optional in
  // SynthesisOptions if the option was given, so an explicit 1 stays distinct from no option.
  double f0_scale = 1.0;
  double semitones = 0.0;
  double formant_stretch = 1.0;
};

// reads_audio is false for synth, which has no channels to choose from, and computes is false for
// info, which therefore has no --threads.
void AddRunOptions(CLI::App* command, ParsedRun* p, bool reads_audio, bool computes) {
  // Bound to the same variable as the flag on the app itself, so -q works before or after the
  // subcommand name.
  command->add_flag("-q,--quiet", p->run.quiet, "No progress or stage timing lines");
  if (computes)
    command
        ->add_option("--threads", p->run.threads,
                     "Worker threads, 0 to 256; 0 uses every core (default 0). The output does "
                     "not depend on it")
        ->type_name("N")
        ->check(NumberIn(0, kMaxThreads));
  if (!reads_audio) return;
  // The range starts at 1, so the 0 that stands for "none chosen" cannot be typed in. Whether the
  // file has that many channels is not known yet.
  CLI::Option* channel =
      command
          ->add_option("--channel", p->run.channel,
                       "Analyse channel N of a file of several channels (1 = the first)")
          ->type_name("N")
          ->check(NumberIn(1, kMaxChannel));
  CLI::Option* mix = command->add_flag("--mix", p->run.mix, "Analyse the average of all channels");
  // CLI11 applies the exclusion in both directions, so giving both options is an error in either
  // order.
  channel->excludes(mix);
}

CLI::Validator ShardValue() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Here ParseShard is called for its verdict and the two numbers are dropped; Parse calls
        // it again on the accepted text to keep them.
        int k = 0;
        int n = 0;
        if (!ParseShard(text, &k, &n)) return "'" + text + "' must be K/N with 1 <= K <= N";
        return std::string();
      },
      "1 <= K <= N");
}

// Several inputs, a list file, shards, resumption and parallel files.
void AddBatchOptions(CLI::App* command, ParsedRun* p, const std::string& extension) {
  // The extension goes into the help text and nowhere else.
  command
      ->add_option("--out-dir", p->batch.out_dir,
                   "Folder for the outputs of several inputs, each named after its input (or its "
                   "list id) with " +
                       extension)
      ->type_name("DIR");
  command
      ->add_option("--list", p->batch.list_file,
                   "File of inputs: one path per line, or ID PATH lines as in a wav.scp (outputs "
                   "named by id); needs --out-dir")
      ->type_name("FILE");
  command
      ->add_option("-j,--jobs", p->batch.jobs,
                   "Files processed at once, 0 to 256; 0 uses one per core (default 0)")
      ->type_name("N")
      ->check(NumberIn(0, kMaxThreads));
  // By the rule in the help, 2/4 over ten entries takes entries 2, 6 and 10.
  command
      ->add_option("--shard", p->shard,
                   "Take only entries K, K+N, K+2N, ... of the inputs (1 <= K <= N), to split a "
                   "corpus over machines")
      ->type_name("K/N")
      ->check(ShardValue());
  command->add_flag("--resume", p->batch.resume,
                    "Skip entries whose output already exists (outputs appear only when complete)");
}

void AddAnalysisOptions(CLI::App* command, ParsedRun* p, bool with_source) {
  // A validator sees one value at a time, so floor and ceiling share the same 40 to 800 range
  // here, and their order is tested in Parse after both are known.
  command
      ->add_option("--f0-floor", p->analysis.f0_floor_hz,
                   "Lowest F0 searched, 40 to 800 Hz and below the ceiling (default 80)")
      ->type_name("HZ")
      ->check(NumberIn(kMinF0FloorHz, kMaxF0CeilingHz, "Hz"));
  // The second limit depends on the input. The sampling rate / 2.4 equals 800 Hz at 1920 Hz, so
  // above that rate 800 is the tighter bound.
  command
      ->add_option("--f0-ceiling", p->analysis.f0_ceiling_hz,
                   "Highest F0 searched, 40 to 800 Hz and below the sampling rate / 2.4 "
                   "(default 640)")
      ->type_name("HZ")
      ->check(NumberIn(kMinF0FloorHz, kMaxF0CeilingHz, "Hz"));
  command
      ->add_option("--f0-decimation", p->analysis.f0_decimation,
                   "Decimation ratio of the F0 estimator, 1 to 12, or auto: the largest ratio that "
                   "keeps its working rate at 4 kHz or more (default 12)")
      ->type_name("N|auto")
      ->check(DecimationValue());
  // resynth and f0 stop here, so their source stays "both" and float32 stays false.
  if (!with_source) return;
  command
      ->add_option("--source", p->analysis.source,
                   "Source description to compute: excitation, aperiodicity or both (default both)")
      ->type_name("WHICH")
      ->check(CLI::IsMember({"excitation", "aperiodicity", "both"}));
  command->add_flag("--float32", p->analysis.float32,
                    "Store the feature arrays as 32-bit floats (half the size)");
}

void AddSynthesisOptions(CLI::App* command, ParsedRun* p, bool road_from_file) {
  // road_from_file changes the help wording alone. Without the option the road stays empty, which
  // is how the run learns that none was chosen.
  command
      ->add_option("--road", p->synthesis.road,
                   road_from_file ? "Road of resynthesis: excitation or aperiodicity (default: "
                                    "excitation when the file has it, else aperiodicity)"
                                  : "Road of resynthesis: excitation or aperiodicity (default "
                                    "excitation)")
      ->type_name("ROAD")
      ->check(CLI::IsMember({"excitation", "aperiodicity"}));
  // 1e6 is a provisional limit, as the sampling rate is unknown at this point; the help shows the
  // formula instead. At 48000 Hz it gives 24000 / 960 = 25.
  CLI::Option* f0_scale =
      command
          ->add_option("--f0-scale", p->f0_scale,
                       "Multiply the F0 contour by X, 0 up to the largest scale that keeps 960 Hz "
                       "at or below half the sampling rate (default 1)")
          ->type_name("X")
          ->check(NumberIn(0, 1e6, "", "0 to (fs / 2) / 960"));
  // The limit of 240 semitones is a scale of 2^(240/12) = 1048576, about the same as the
  // provisional 1e6 of --f0-scale. The narrower range that follows from the input cannot be tested
  // here.
  CLI::Option* semitones =
      command
          ->add_option("--semitones", p->semitones,
                       "Shift the F0 contour by S semitones (F0 scale 2^(S/12)), within the F0 "
                       "scale's range (default 0)")
          ->type_name("S")
          ->check(NumberIn(-kMaxSemitones, kMaxSemitones, "", "within the F0 scale's range"));
  // Both options set the same F0 scale, so one command line may hold only one of them.
  f0_scale->excludes(semitones);
  // The true lower bound needs the FFT size; with 1024 points it would be 2 / 1024, about 0.00195.
  // The constants here are wide enough not to refuse a value that some input allows.
  command
      ->add_option("--formant-stretch", p->formant_stretch,
                   "Move spectral features from f to f * X; from 2 / FFT size up to 1e9 "
                   "(default 1)")
      ->type_name("X")
      ->check(NumberIn(kMinFormantStretch, kMaxFormantStretch, "", "2 / fft_size to 1e9"));
  command
      ->add_option("--pulse-placement", p->synthesis.pulse_placement,
                   "Excitation road: centred puts each pulse response's centre on its pulse; "
                   "classic starts it there (default centred)")
      ->type_name("HOW")
      ->check(CLI::IsMember({"classic", "centred"}));
  // Kept as text because 32f is not a number.
  command
      ->add_option("--bits", p->synthesis.bits,
                   "Output samples: 16 or 24-bit PCM, or 32f for 32-bit float, which never clips "
                   "(default 16)")
      ->type_name("16|24|32f")
      ->check(CLI::IsMember({"16", "24", "32f"}));
  command
      ->add_option("--gain", p->synthesis.gain_db,
                   "Gain applied before the output's conversion, -120 to 120 dB (default 0)")
      ->type_name("DB")
      ->check(NumberIn(-kMaxGainDb, kMaxGainDb, "dB"));
}

// One line: CLI11 messages may hold line breaks.
std::string OneLine(std::string text) {
  // Trailing spaces go after the replacement, so a final line break leaves nothing behind:
  // "a\nb\n" becomes "a b".
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// How often the option `name` was given to `command` (0 when it has no such option).
size_t TimesGiven(const CLI::App* command, const std::string& name) {
  // The bound variable looks the same whether an option was left out or given its default value,
  // so the count is what tells the two apart.
  const CLI::Option* option = command->get_option_no_throw(name);
  return option == nullptr ? 0 : option->count();
}

// Returns the usage status so that a check can print and leave in one return statement.
int UsageLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return kExitUsage;
}

// The order matters: options are registered, path checks are attached, the line is parsed,
// optionals are filled, rules across options are checked, and only then does a run start. A usage
// error therefore leaves files untouched.
int Parse(int argument_count, char** arguments) {
  // Declared before the app, and so destroyed after it, because the app's options refer to its
  // fields.
  ParsedRun p;
  CLI::App app(
      "trivox: speech analysis and resynthesis on a 5 ms frame grid.\n"
      "Exit status: 0 success, 1 a failure, 2 a usage error.",
      "trivox");
  app.set_version_flag("--version", std::string(trivox::Version()));
  // Exactly one subcommand must be given. The later front() on the parsed subcommands and the
  // final fall-through to RunInfo rely on this.
  app.require_subcommand(1);
  // Also before the subcommand: `trivox -q resynth ...`.
  app.add_flag("-q,--quiet", p.run.quiet, "No progress or stage timing lines");
  app.footer(
      "The positional form `trivox IN.wav OUT.wav [F0_SCALE [STRETCH [ROAD]]]` runs the whole "
      "pipeline with the default settings.");

  CLI::App* analyze = app.add_subcommand("analyze", "Analyse audio into a feature file (.npz)");
  // Not marked required, because --list can supply the inputs instead; Parse tests for having
  // neither.
  analyze->add_option("IN", p.batch.inputs, "Audio files to analyse; - reads standard input")
      ->type_name("");
  analyze
      ->add_option("-o,--output", p.output,
                   "Feature file to write (default: IN with the extension .npz)")
      ->type_name("FEATS.npz");
  AddAnalysisOptions(analyze, &p, true);
  AddBatchOptions(analyze, &p, ".npz");
  AddRunOptions(analyze, &p, true, true);

  CLI::App* synth = app.add_subcommand("synth", "Synthesise audio from a feature file");
  synth->add_option("FEATS", p.input, "Feature file written by trivox analyze")
      ->required()
      ->type_name("");
  // synth has no batch form, so CLI11 itself can insist on the output.
  synth->add_option("-o,--output", p.output, "WAV file to write; - writes standard output")
      ->required()
      ->type_name("OUT.wav");
  AddSynthesisOptions(synth, &p, true);
  AddRunOptions(synth, &p, false, true);

  CLI::App* resynth = app.add_subcommand("resynth", "Analyse audio and synthesise it again");
  resynth->add_option("IN", p.batch.inputs, "Audio files; - reads standard input")->type_name("");
  // Optional as far as CLI11 is concerned, since --out-dir takes its place for several inputs. The
  // single-input path below asks for it.
  resynth
      ->add_option("-o,--output", p.output,
                   "WAV file to write (one input); - writes standard output")
      ->type_name("OUT.wav");
  AddAnalysisOptions(resynth, &p, false);
  AddSynthesisOptions(resynth, &p, false);
  AddBatchOptions(resynth, &p, ".wav");
  AddRunOptions(resynth, &p, true, true);

  CLI::App* f0 = app.add_subcommand("f0",
                                    "Write the F0 contour as one \"time f0\" line per frame "
                                    "(seconds, Hz; 0 = unvoiced)");
  f0->add_option("IN", p.input, "Audio file; - reads standard input")->required()->type_name("");
  f0->add_option("-o,--output", p.output, "Text file to write (default: standard output)")
      ->type_name("F0.txt");
  AddAnalysisOptions(f0, &p, false);
  AddRunOptions(f0, &p, true, true);

  CLI::App* info = app.add_subcommand("info", "Describe an audio file or a feature file");
  info->add_option("FILE", p.input, "Audio or feature file; - reads audio from standard input")
      ->required()
      ->type_name("");
  AddRunOptions(info, &p, true, false);

  // With an empty filter get_subcommands returns every registered subcommand, while the call
  // without arguments returns the parsed ones. The loop must follow all registrations, and names a
  // subcommand lacks come back null and are skipped.
  for (CLI::App* command : app.get_subcommands({}))
    for (const char* name : {"IN", "FEATS", "FILE", "--output", "--out-dir", "--list"})
      if (CLI::Option* option = command->get_option_no_throw(name)) option->check(NonEmptyPath());

  try {
    app.parse(argument_count, arguments);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: standard output
    std::string where = "trivox";
    // Subcommands that CLI11 had recognised before the error extend the prefix, giving for example
    // "trivox analyze" and a matching --help hint.
    for (CLI::App* command : app.get_subcommands()) where += " " + command->get_name();
    // If none was recorded, the first argument is compared with the known names, so the message
    // can still point to the right help.
    if (where == "trivox" && argument_count > 1) {
      for (const char* name : SUBCOMMAND_NAMES)
        if (std::strcmp(arguments[1], name) == 0) where += std::string(" ") + name;
    }
    std::string reason = OneLine(e.what());
    // CLI11 reports the missing subcommand before a word it did not know
    // (`trivox --bogus`); the unknown word is what the user got wrong.
    if (where == "trivox" && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        !app.remaining().empty())
      reason = app.remaining().front() + " is neither an option nor a subcommand";
    std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), reason.c_str(), where.c_str());
    // CLI11 has its own code for each kind of error; they are all reported as 2.
    return kExitUsage;
  }

  // Options are asked of the subcommand that was parsed: each subcommand has
  // its own option objects bound to the same variables.
  CLI::App* parsed = app.get_subcommands().front();
  if (TimesGiven(parsed, "--f0-scale") > 0) p.synthesis.f0_scale = p.f0_scale;
  if (TimesGiven(parsed, "--semitones") > 0) p.synthesis.semitones = p.semitones;
  if (TimesGiven(parsed, "--formant-stretch") > 0) p.synthesis.formant_stretch = p.formant_stretch;
  const bool analyses = analyze->parsed() || resynth->parsed() || f0->parsed();
  // Each value may be in range and the pair still wrong: --f0-floor 650 alone fails against the
  // default ceiling of 640. Equal values are refused too.
  if (analyses && !(p.analysis.f0_floor_hz < p.analysis.f0_ceiling_hz)) {
    const std::string name = app.get_subcommands().front()->get_name();
    std::fprintf(stderr, "trivox %s: --f0-floor %g must be below --f0-ceiling %g\n", name.c_str(),
                 p.analysis.f0_floor_hz, p.analysis.f0_ceiling_hz);
    return kExitUsage;
  }

  if (analyze->parsed() || resynth->parsed()) {
    CLI::App* command = analyze->parsed() ? analyze : resynth;
    const std::string who = "trivox " + command->get_name() + ": ";
    BatchOptions& batch = p.batch;
    // --list or --out-dir selects the batch path even for a single input.
    const bool several =
        batch.inputs.size() > 1 || !batch.list_file.empty() || !batch.out_dir.empty();
    if (batch.inputs.empty() && batch.list_file.empty())
      return UsageLine(who + "IN is required (see trivox " + command->get_name() + " --help)");
    if (several) {
      if (batch.out_dir.empty()) return UsageLine(who + "several inputs need --out-dir DIR");
      if (!p.output.empty())
        return UsageLine(who + "-o names one output; with several inputs use --out-dir");
      // The text already passed ShardValue, so the result needs no test. Without --shard the
      // defaults of BatchOptions stand.
      if (!p.shard.empty()) ParseShard(p.shard, &batch.shard_index, &batch.shard_count);
      // 0 is both the default and a legal value of --threads, so the batch is told separately
      // whether the user chose it.
      batch.threads_given = TimesGiven(command, "--threads") > 0;
      return RunBatch(analyze->parsed() ? BatchCommand::kAnalyze : BatchCommand::kResynth, batch,
                      p.analysis, p.synthesis, p.run);
    }
    // From here on there is exactly one input: none and several have been dealt with above. --jobs
    // is tested by count because its default 0 can also be typed.
    if (!p.shard.empty() || batch.resume || TimesGiven(command, "--jobs") > 0)
      return UsageLine(who + "--jobs, --shard and --resume need --out-dir DIR");
    if (analyze->parsed()) return RunAnalyze(batch.inputs[0], p.output, p.analysis, p.run);
    if (p.output.empty())
      return UsageLine(who + "--output is required (see trivox resynth --help)");
    return RunResynth(batch.inputs[0], p.output, p.analysis, p.synthesis, p.run);
  }
  if (synth->parsed()) return RunSynth(p.input, p.output, p.synthesis, p.run);
  if (f0->parsed()) return RunF0(p.input, p.output, p.analysis, p.run);
  // Only info is left, as exactly one subcommand was parsed.
  return RunInfo(p.input, p.run);
}

}  // namespace

bool SelectsSubcommands(int argument_count, char** arguments) {
  // No arguments at all count as the positional form.
  if (argument_count < 2) return false;
  // A lone "-" matches as well, so the positional form cannot start with it. Likewise a file named
  // "info" is taken for the subcommand unless written as ./info.
  if (arguments[1][0] == '-') return true;
  for (const char* name : SUBCOMMAND_NAMES)
    if (std::strcmp(arguments[1], name) == 0) return true;
  return false;
}

int RunSubcommands(int argument_count, char** arguments) {
  try {
    // Memory can run out during parsing or inside a run; both end here with status 1, the status
    // of a failure rather than of a usage error.
    return Parse(argument_count, arguments);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "trivox: not enough memory\n");
    return kExitFailure;
  }
}

}  // namespace trivox_cli
