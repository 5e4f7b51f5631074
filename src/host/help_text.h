// The help document's constant texts, as they travel (before JSON escaping).
#pragma once

namespace tavisk::helptext {

inline constexpr char kSummaryScan[] =
    R"(One-shot scan of one or more files or directories for prompt injection, jailbreaks, homoglyph/leetspeak obfuscation, and impersonation. Returns the verdict per path. This is `tavisk scan <path>...`.)";
inline constexpr char kSummaryStatus[] =
    R"(Tail the HMAC-chained audit log of recent verdicts. This is `tavisk status`.)";
inline constexpr char kSummaryTargets[] =
    R"(List the agent surfaces TAVISK is protecting (inbox, tool results, skill files, memory, ...). This is `tavisk targets`.)";
inline constexpr char kSummaryConfig[] =
    R"(Show the effective TAVISK configuration (rules, thresholds, watch targets). This is `tavisk config`.)";
inline constexpr char kSummaryVersion[] = R"(Print the TAVISK version. This is `tavisk version`.)";
inline constexpr char kSummaryExec[] =
    R"(Run any TAVISK subcommand with a verbatim argv — the full surface beyond the curated methods. Payload is {"args":[<subcommand>, ...]} with optional {"stdin":"..."}. This is how you use the blocking gates: the PreToolUse gate {"args":["scan-cmd"],"stdin":"{\"tool_input\":{\"command\":\"...\"}}"} exits 0 (allow) or 2 (block); the PostToolUse gate {"args":["scan-result"],"stdin":"{...}"} warns without blocking. Also reaches init/daemon/install-models/install-hooks.)";
inline constexpr char kSummaryUsage[] = R"(Print the TAVISK usage and subcommand list. This is `tavisk --help`.)";
inline constexpr char kSummaryHelp[] = R"(This document — every method with params, kind, and duration class.)";

inline constexpr char kParamPath[] = R"(string (required) — file or directory path to scan, e.g. ./inbox/message.txt)";
inline constexpr char kParamArgs[] =
    R"(array (required) — verbatim argv: [<subcommand>, ...], e.g. ["scan-cmd"] or ["scan","./file"])";
inline constexpr char kParamStdin[] =
    R"(string — optional text piped to stdin (e.g. the JSON tool_input for scan-cmd/scan-result))";

inline constexpr char kClassFast[] = "<~1s — status or cheap call";
inline constexpr char kClassMed[] = "~1-5s — moderate work";
inline constexpr char kClassSlow[] = "~5-30s — heavy / multi-step";

}  // namespace tavisk::helptext
