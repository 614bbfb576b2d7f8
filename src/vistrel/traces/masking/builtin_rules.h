// The 28 built-in masking rules: each one's name and pattern, in the order
// they run. `vistrel.traces.masking.config` builds `BuiltInMaskingRule` and
// `DEFAULT_RULES` from them; the masking engine's sweeps (sweep.h) recognise
// the patterns they are written for by these same texts.
#pragma once

#include <array>
#include <string_view>

namespace vistrel::masking {

struct BuiltInRule {
    const char* name;
    const char* pattern;
};

// Declaration order is the order the rules run in: an earlier rule wins over
// an overlapping later one, so the header and key-value forms come before the
// bare token shapes they contain.
//
// The token leads follow each vendor's published format: AWS key-id prefixes
// (AKIA long-term, ASIA temporary, AGPA group, AIDA user); GitHub's
// `github_pat_` and `gh[pousr]_`; Google's `GOCSPX-` secrets and `AIza` API
// keys; OpenAI's `sk-proj-` / `sk-svcacct-`, Anthropic's `sk-ant-`,
// OpenRouter's `sk-or-v1-`, E2B's `e2b_`, Slack's `xox[baprs]-`, Hugging Face's
// `hf_`. `eyJ` is base64url for a JSON header opening `{"` plus a letter;
// `gAAAAA` is base64url for Fernet's version byte 0x80 and the zero high bits
// of any current timestamp, and `Z0FBQUFB` is that lead in standard base64.
inline constexpr std::array<BuiltInRule, 28> kBuiltInRules{{
    {"PRIVATE_KEY_BLOCK",
     R"re(-----BEGIN (?:[A-Z ]* )?PRIVATE KEY-----[\s\S]*?(?:-----END (?:[A-Z ]* )?PRIVATE KEY-----|\Z))re"},
    {"AUTHORIZATION_HEADER",
     R"re((?i)authorization[\"' :=]{1,4}(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})re"},
    {"BEARER_TOKEN", R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{8,})re"},
    {"BASIC_CREDENTIALS", R"re((?i)\bbasic\s+[A-Za-z0-9+/]{8,}={0,2})re"},
    {"AWS_SECRET_KEY", R"re((?i)aws_?secret_?access_?key[\"' :=]{1,4}[A-Za-z0-9/+=]{40})re"},
    {"AWS_SIGV4_QS", R"re(X-Amz-(?:Signature|Credential)=[^&\s\"]+)re"},
    {"AWS_ACCESS_KEY_ID", R"re((?:AKIA|ASIA|AGPA|AIDA)[0-9A-Z]{16})re"},
    {"GITHUB_PAT_FINE", R"re(github_pat_[A-Za-z0-9_]{59,})re"},
    {"GITHUB_PAT_CLASSIC", R"re(gh[pousr]_[A-Za-z0-9]{36})re"},
    {"GOOGLE_OAUTH_SECRET", R"re(GOCSPX-[A-Za-z0-9_-]{28})re"},
    {"GOOGLE_API_KEY", R"re(AIza[0-9A-Za-z_-]{35})re"},
    {"OPENAI_KEY", R"re(sk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,})re"},
    {"ANTHROPIC_KEY", R"re(sk-ant-[A-Za-z0-9_-]{20,})re"},
    {"OPENROUTER_KEY", R"re(sk-or-v1-[0-9a-f]{64})re"},
    {"E2B_KEY", R"re(e2b_[A-Za-z0-9]{32,})re"},
    {"SLACK_TOKEN", R"re(xox[baprs]-[A-Za-z0-9-]{10,})re"},
    {"HUGGINGFACE_TOKEN", R"re(hf_[A-Za-z0-9]{30,})re"},
    {"JWT", R"re(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re"},
    {"FERNET_TOKEN", R"re(gAAAAA[A-Za-z0-9_-]{16,})re"},
    {"FERNET_B64_WRAPPED", R"re(Z0FBQUFB[A-Za-z0-9+/=]{16,})re"},
    {"CONN_STRING_CREDS",
     R"re((?:postgresql|mysql|mongodb(?:\+srv)?|redis|amqp)://[^:/\s]+:[^@\s]+@)re"},
    {"GENERIC_CREDENTIAL_KV",
     R"re((?i)(?:(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)\"?\s*[:=]\s*\"?[^\"\s,}]{8,}|(?<![\w-])(?:client_secret|secret|password|passwd)\"?\s*[:=]\s*\"?[^\"\s,}]+))re"},
    {"ID_NPWP", R"re(\b\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}\b)re"},
    {"ID_NIK_CONTEXT", R"re((?i)\b(?:nik|no_?ktp)\b\D{0,10}\d{16})re"},
    {"EMAIL", R"re((?<![A-Za-z0-9._%+-])(?:[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})+)re"},
    {"ID_MOBILE", R"re((?:\+62|62|0)8[1-9][0-9]{6,10})re"},
    {"CARD_LIKE_LUHN", R"re(\b(?:\d[ -]*?){13,19}\b)re"},
    {"IPV4", R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"},
}};

// The pattern of the built-in rule `name`.
consteval std::string_view builtin_pattern(std::string_view name) {
    for (const BuiltInRule& rule : kBuiltInRules)
        if (name == rule.name) return rule.pattern;
    throw "no built-in rule of that name";
}

}  // namespace vistrel::masking
