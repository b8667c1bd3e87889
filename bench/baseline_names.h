// Forced into every source of a baseline build of the engine (bench/CMakeLists.txt, BENCH_BASELINE_DIR):
// gives its public and shared functions names of their own, so that the benchmark can link the engine of
// an earlier revision beside the current one and time both in the same run.
#define regcompile baseline_regcompile
#define regsearch baseline_regsearch
#define regsub baseline_regsub
#define regreport baseline_regreport
#define regfollow baseline_regfollow
#define regcompilecount baseline_regcompilecount
#define reglastcompilesizes baseline_reglastcompilesizes
#define regsetplainwalk baseline_regsetplainwalk
#define regsetwalk baseline_regsetwalk
#define reglastsearchsteps baseline_reglastsearchsteps
#define regsearchstepbound baseline_regsearchstepbound
#define walk_report baseline_walk_report
#define bounded_trusts baseline_bounded_trusts
#define bounded_step_bound baseline_bounded_step_bound
#define bounded_start baseline_bounded_start
#define bounded_attempt baseline_bounded_attempt
#define BoundedSearch baseline_BoundedSearch
#define regsearchwithin baseline_regsearchwithin
#define regsearchfrom baseline_regsearchfrom
#define regneededtexts baseline_regneededtexts
#define regreportto baseline_regreportto
#define regcompilefolded baseline_regcompilefolded
#define regex_compile_count baseline_regex_compile_count
#define regfoldingcheck baseline_regfoldingcheck
#define regfoldtext baseline_regfoldtext
#define fold_scan_either baseline_fold_scan_either
#define fold_sources baseline_fold_sources
#define fold_finder_make baseline_fold_finder_make
#define fold_find baseline_fold_find
#define FoldedFinder baseline_FoldedFinder
#define PairFinder baseline_PairFinder
#define pair_finder_make baseline_pair_finder_make
#define pair_find baseline_pair_find
#define pair_find_plain baseline_pair_find_plain
