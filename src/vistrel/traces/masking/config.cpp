// `vistrel.traces.masking.config`: the declarative masking policy, its
// compiled form, and the failure reports with their default hook.
//
// The policy says what to redact, what to call it, what a value whose masking
// failed becomes and whom to tell. Nothing here touches a span or an event:
// the backends apply the compiled patterns, the masking session answers
// failures and delivers the reports.
#include <array>
#include <string_view>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/module.h"
#include "vistrel/traces/masking/builtin_rules.h"

namespace vistrel::modules {

namespace {

using masking::BuiltInRule;
using masking::kBuiltInRules;

// ============================================================================
// State
// ============================================================================

struct State {
    rt::Ref valid_rule_name;  // _VALID_RULE_NAME
    rt::Ref compiled_masking_rule;
    rt::Ref compiled_deny_fields;
    rt::Ref fail_open;  // MaskingMode.FAIL_OPEN, the one mode tested by identity

    template <class F>
    void each(F&& f) {
        f(valid_rule_name);
        f(compiled_masking_rule);
        f(compiled_deny_fields);
        f(fail_open);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kFailOpenWarning[] =
    "Masking mode FAIL_OPEN: an attribute whose masking fails is exported unmasked. This mode "
    "is for non-production use only; use MaskingMode.FAIL_CLOSED instead.";

constexpr const char kReportTemplate[] =
    "masking %s: %s %d of %d failed values %s (group %d of %d): %s: %s";

// ============================================================================
// Helpers
// ============================================================================

// `raise MaskingConfigError(message)` outside any handler of ours, the name
// read at call time: no cause, and the host chains whatever exception the
// caller is handling.
[[noreturn]] void raise_config_error(PyObject* module, const rt::Ref& message) {
    rt::raise_exception(rt::global(module, "MaskingConfigError").call({message.get()}));
}

// Runs `body`; a pending `re.error` is answered by `raise MaskingConfigError(
// message()) from error`, anything else propagates untouched.
template <class F, class M>
rt::Ref guard_pattern_error(PyObject* module, F&& body, M&& message) {
    rt::Ref result;
    rt::Ref exc = rt::attempt([&] { result = body(); });
    if (!exc) return result;
    rt::HandledScope handling(exc.get());
    rt::Ref pattern_error = rt::global(module, "re").attr("error");
    if (!PyErr_GivenExceptionMatches(exc.get(), pattern_error.get())) rt::reraise(std::move(exc));
    rt::Ref text = message();
    rt::raise_from(rt::global(module, "MaskingConfigError").call({text.get()}), exc);
}

// `tuple[item, ...]`
rt::Ref tuple_of(PyObject* item) {
    rt::Ref args = rt::tuple({item, Py_Ellipsis});
    return rt::Ref::borrow(reinterpret_cast<PyObject*>(&PyTuple_Type)).item(args.get());
}

// `annotation | None`
rt::Ref optional(PyObject* annotation) { return rt::Ref::steal(PyNumber_Or(annotation, Py_None)); }

PyObject* type_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// Policy, compiled and report records share one shape: frozen, keyword-only,
// compared and hashed by value.
rt::Ref frozen_record(rt::ClassBuilder& builder) {
    return rt::dataclass(builder.build(), {{"frozen", Py_True}, {"kw_only", Py_True}});
}

// ============================================================================
// Records: MaskingRule, DenyFields, MaskingConfig
// ============================================================================

constexpr rt::Signature<1> kMaskingRulePostInitSig{"MaskingRule.__post_init__", {rt::arg("self")}};
PyObject* masking_rule_post_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kMaskingRulePostInitSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        rt::Ref name = rt::Ref::borrow(self).attr("name");
        // A name that is not text fails inside `match` with the host's TypeError.
        rt::Ref match = st.valid_rule_name.attr("match").call({name.get()});
        if (match.is_none()) {
            raise_config_error(
                module, rt::Ref::steal(PyUnicode_FromFormat(
                            "Invalid masking rule name %R: use a valid Python identifier (letters, "
                            "digits, underscore; not starting with a digit).",
                            name.get())));
        }
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec masking_rule_post_init_spec{
    kMaskingRulePostInitSig, "Refuse a name that is not an ASCII identifier.",
    masking_rule_post_init};

constexpr rt::Signature<1> kMaskingConfigPostInitSig{"MaskingConfig.__post_init__",
                                                     {rt::arg("self")}};
PyObject* masking_config_post_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kMaskingConfigPostInitSig.bind(args, nargsf, kwnames);
        rt::Ref rules = rt::Ref::borrow(self).attr("rules");
        rt::Ref seen = rt::Ref::steal(PySet_New(nullptr));
        rt::Ref duplicates = rt::Ref::steal(PySet_New(nullptr));
        rt::for_each(rules.get(), [&](const rt::Ref& rule) {
            rt::Ref name = rule.attr("name");
            if (rt::check(PySet_Contains(seen.get(), name.get())))
                rt::check(PySet_Add(duplicates.get(), name.get()));
            else
                rt::check(PySet_Add(seen.get(), name.get()));
        });
        if (PySet_GET_SIZE(duplicates.get()) == 0) return rt::Ref::none();
        rt::Ref names = rt::Ref::steal(PySequence_List(duplicates.get()));
        rt::check(PyList_Sort(names.get()));
        raise_config_error(
            module,
            rt::Ref::steal(PyUnicode_FromFormat(
                "Duplicate masking rule names: %R. Rule names must be unique.", names.get())));
    });
}

constexpr rt::FunctionSpec masking_config_post_init_spec{
    kMaskingConfigPostInitSig, "Refuse rules that share a name.", masking_config_post_init};

// ============================================================================
// Compilation: CompiledMaskingRule, CompiledDenyFields, CompiledMaskingConfig
// ============================================================================

constexpr rt::Signature<2> kFromMaskingRuleSig{"CompiledMaskingRule.from_masking_rule",
                                               {rt::arg("cls"), rt::arg("rule")}};
PyObject* from_masking_rule(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [cls, rule_arg] = kFromMaskingRuleSig.bind(args, nargsf, kwnames);
        rt::Ref rule = rt::Ref::borrow(rule_arg);
        rt::Ref re = rt::global(module, "re");
        rt::Ref name;
        return guard_pattern_error(
            module,
            [&] {
                name = rule.attr("name");
                rt::Ref pattern = re.attr("compile").call({rule.attr("pattern").get()});
                rt::Ref format_spec = rt::str("");
                rt::Ref text = rt::Ref::steal(PyObject_Format(name.get(), format_spec.get()));
                rt::Ref placeholder = rt::Ref::steal(PyUnicode_FromFormat("[%U]", text.get()));
                return rt::Ref::borrow(cls).call({}, {{"name", name.get()},
                                                      {"pattern", pattern.get()},
                                                      {"placeholder", placeholder.get()}});
            },
            [&] {
                if (!name) name = rule.attr("name");
                return rt::Ref::steal(PyUnicode_FromFormat(
                    "Masking rule %R has an invalid regular expression pattern. Correct the "
                    "rule's pattern.",
                    name.get()));
            });
    });
}

constexpr rt::FunctionSpec from_masking_rule_spec{
    kFromMaskingRuleSig,
    "Compile a MaskingRule; an invalid pattern raises MaskingConfigError from the re.error.",
    from_masking_rule};

constexpr rt::Signature<2> kFromDenyFieldsSig{"CompiledDenyFields.from_deny_fields",
                                              {rt::arg("cls"), rt::arg("deny_fields")}};
PyObject* from_deny_fields(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [cls, deny_fields_arg] = kFromDenyFieldsSig.bind(args, nargsf, kwnames);
        rt::Ref deny_fields = rt::Ref::borrow(deny_fields_arg);
        rt::Ref re = rt::global(module, "re");
        rt::Ref compiled = rt::list();
        Py_ssize_t index = 0;
        // Only compiling one pattern is guarded: a failure of the iteration
        // itself is not a pattern error and passes unchanged.
        rt::for_each(deny_fields.attr("fields").get(), [&](const rt::Ref& pattern) {
            guard_pattern_error(
                module,
                [&] {
                    rt::append(compiled, re.attr("compile").call({pattern.get()}).get());
                    return rt::Ref::none();
                },
                [&] {
                    return rt::Ref::steal(PyUnicode_FromFormat(
                        "Deny field pattern at position %zd is an invalid regular expression. "
                        "Correct that pattern.",
                        index));
                });
            ++index;
        });
        rt::Ref fields = rt::Ref::steal(PyList_AsTuple(compiled.get()));
        rt::Ref mask = deny_fields.attr("mask");
        return rt::Ref::borrow(cls).call({}, {{"fields", fields.get()}, {"mask", mask.get()}});
    });
}

constexpr rt::FunctionSpec from_deny_fields_spec{
    kFromDenyFieldsSig,
    "Compile a DenyFields in order; an invalid pattern raises MaskingConfigError naming its "
    "position.",
    from_deny_fields};

constexpr rt::Signature<2> kFromMaskingConfigSig{"CompiledMaskingConfig.from_masking_config",
                                                 {rt::arg("cls"), rt::arg("config")}};
PyObject* from_masking_config(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [cls, config_arg] = kFromMaskingConfigSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        rt::Ref config = rt::Ref::borrow(config_arg);
        // Announced on every compile, before anything can fail, so that a
        // fail-open policy never goes unmentioned.
        if (config.attr("mode").is(st.fail_open.get()))
            rt::global(module, "logger").attr("warning").call({rt::str(kFailOpenWarning).get()});

        rt::Ref compile_rule = st.compiled_masking_rule.attr("from_masking_rule");
        rt::Ref compiled = rt::list();
        rt::for_each(config.attr("rules").get(), [&](const rt::Ref& rule) {
            rt::append(compiled, compile_rule.call({rule.get()}).get());
        });
        rt::Ref rules = rt::Ref::steal(PyList_AsTuple(compiled.get()));
        rt::Ref deny_fields = st.compiled_deny_fields.attr("from_deny_fields")
                                  .call({config.attr("deny_fields").get()});
        rt::Ref mode = config.attr("mode");
        rt::Ref on_report = config.attr("on_report");
        return rt::Ref::borrow(cls).call({}, {{"rules", rules.get()},
                                              {"deny_fields", deny_fields.get()},
                                              {"mode", mode.get()},
                                              {"on_report", on_report.get()}});
    });
}

constexpr rt::FunctionSpec from_masking_config_spec{
    kFromMaskingConfigSig,
    "Compile a MaskingConfig: rules first, then deny patterns; a FAIL_OPEN policy is announced "
    "with a warning on every compile.",
    from_masking_config};

// ============================================================================
// Reports
// ============================================================================

constexpr rt::Signature<1> kTotalFailuresSig{"total_failures", {rt::arg("self")}};
PyObject* total_failures(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kTotalFailuresSig.bind(args, nargsf, kwnames);
        rt::Ref total = rt::Ref::steal(PyLong_FromLong(0));
        rt::for_each(rt::Ref::borrow(self).attr("groups").get(), [&](const rt::Ref& group) {
            total = rt::Ref::steal(PyNumber_Add(total.get(), group.attr("count").get()));
        });
        return total;
    });
}

constexpr rt::FunctionSpec total_failures_spec{
    kTotalFailuresSig, "The number of failed values across all groups.", total_failures};

constexpr rt::Signature<1> kDefaultOnReportSig{"masking_config_default_on_report",
                                               {rt::arg("report")}};
PyObject* default_on_report(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [report_arg] = kDefaultOnReportSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        rt::Ref report = rt::Ref::borrow(report_arg);
        const bool fail_open = report.attr("mode").is(st.fail_open.get());
        rt::Ref outcome = rt::str(fail_open ? "exported UNMASKED" : "dropped");
        rt::Ref total = report.attr("total_failures");
        rt::Ref groups = report.attr("groups");
        const Py_ssize_t n = PyObject_Length(groups.get());
        if (n < 0) rt::throw_pending();
        rt::Ref count_of_groups = rt::Ref::steal(PyLong_FromSsize_t(n));
        rt::Ref tmpl = rt::str(kReportTemplate);
        Py_ssize_t position = 0;
        // No handler here: a failing record ends the hook and the records
        // already written stay written.
        rt::for_each(groups.get(), [&](const rt::Ref& group) {
            rt::Ref index = rt::Ref::steal(PyLong_FromSsize_t(++position));
            rt::Ref source = group.attr("source");
            rt::Ref kind = rt::Ref::none(), pattern = rt::Ref::none(), where;
            if (source.is_none()) {
                where = rt::str("outside any pattern");
            } else {
                kind = source.attr("kind");
                pattern = source.attr("pattern");
                rt::Ref spoken = kind.attr("replace").call(
                    {rt::str("_").get(), rt::str(" ").get()});
                where = rt::Ref::steal(
                    PyUnicode_FromFormat("in %S %R", spoken.get(), pattern.get()));
            }
            rt::Ref mode = report.attr("mode");
            rt::Ref count = group.attr("count");
            rt::Ref error_type = group.attr("error_type");
            rt::Ref error_message = group.attr("error_message");
            rt::Ref exception = group.attr("exception");

            rt::Ref failure = rt::dict();
            failure.set_item("mode", mode.attr("value").get());
            failure.set_item("kind", kind.get());
            failure.set_item("pattern", pattern.get());
            failure.set_item("error_type", error_type.get());
            failure.set_item("error_message", error_message.get());
            failure.set_item("count", count.get());
            failure.set_item("total_failures", total.get());
            failure.set_item("group", index.get());
            failure.set_item("groups", count_of_groups.get());
            rt::Ref extra = rt::dict();
            extra.set_item("masking_failure", failure.get());

            rt::global(module, "logger")
                .attr("error")
                .call({tmpl.get(), mode.attr("name").get(), outcome.get(), count.get(), total.get(),
                       where.get(), index.get(), count_of_groups.get(), error_type.get(),
                       error_message.get()},
                      {{"exc_info", exception.get()}, {"extra", extra.get()}});
        });
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec default_on_report_def{
    kDefaultOnReportSig,
    "Log one ERROR record per failure group of a MaskingReport on the "
    "`vistrel.traces.masking.config` logger.\n\n"
    "Each record carries the group's exception as exc_info and a structured `masking_failure` "
    "extra. An application's own hook may call this to keep the default records.",
    default_on_report};

// ============================================================================
// Module definition
// ============================================================================

int exec_masking_config(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        PyObject* str_type = type_object(&PyUnicode_Type);

        // A module with annotated globals gets its `__annotations__` before
        // any of its statements run.
        rt::Ref module_annotations = rt::dict();
        rt::bind(module, "__annotations__", module_annotations.get());

        // Imports, bound as the module's own names.
        rt::Ref logging = rt::import("logging");
        rt::bind(module, "logging", logging.get());
        rt::Ref re = rt::import("re");
        rt::bind(module, "re", re.get());
        rt::bind(module, "dataclass", rt::import_attr("dataclasses", "dataclass").get());
        rt::Ref enum_base = rt::import_attr("enum", "Enum");
        rt::bind(module, "Enum", enum_base.get());
        rt::Ref typing = rt::import("typing");
        rt::Ref callable = typing.attr("Callable");
        rt::Ref final = typing.attr("Final");
        rt::Ref literal = typing.attr("Literal");
        rt::bind(module, "Callable", callable.get());
        rt::bind(module, "Final", final.get());
        rt::bind(module, "Literal", literal.get());
        rt::bind(module, "MaskingConfigError",
                 rt::import_attr("vistrel.errors", "MaskingConfigError").get());

        rt::bind(module, "logger", rt::get_logger(masking_config_name).get());

        st.valid_rule_name = re.attr("compile").call(
            {rt::str(R"re([A-Za-z_]\w*\Z)re").get(), re.attr("ASCII").get()});
        rt::bind(module, "_VALID_RULE_NAME", st.valid_rule_name.get());

        rt::Ref str_pattern = re.attr("Pattern").item(str_type);

        // --- MaskingRule, CompiledMaskingRule ---------------------------------
        rt::ClassBuilder rule_builder(module, "MaskingRule", {});
        rule_builder
            .doc("A named value rule: every match of `pattern` is replaced with the rule's "
                 "placeholder, its name in square brackets.\n\n"
                 "The name must be an ASCII identifier; the pattern is checked only when a "
                 "policy holding the rule is compiled.")
            .annotate("name", str_type)
            .annotate("pattern", str_type)
            .method(masking_rule_post_init_spec);
        rt::Ref masking_rule = frozen_record(rule_builder);
        rt::bind(module, "MaskingRule", masking_rule.get());

        rt::ClassBuilder compiled_rule_builder(module, "CompiledMaskingRule", {});
        compiled_rule_builder
            .doc("A MaskingRule with its pattern compiled and its placeholder rendered.")
            .annotate("name", str_type)
            .annotate("pattern", str_pattern.get())
            .annotate("placeholder", str_type)
            .classmethod(from_masking_rule_spec);
        st.compiled_masking_rule = frozen_record(compiled_rule_builder);
        rt::bind(module, "CompiledMaskingRule", st.compiled_masking_rule.get());

        // --- BuiltInMaskingRule, DEFAULT_RULES ----------------------------------
        rt::Ref final_rule = final.item(masking_rule.get());
        rt::ClassBuilder builtin_builder(module, "BuiltInMaskingRule", {});
        builtin_builder.doc(
            "The ready-made rules, each a MaskingRule named after its constant. DEFAULT_RULES "
            "holds all of them in this order.");
        for (const BuiltInRule& r : kBuiltInRules) {
            rt::Ref rule = masking_rule.call(
                {}, {{"name", rt::str(r.name).get()}, {"pattern", rt::str(r.pattern).get()}});
            builtin_builder.annotate(r.name, final_rule.get()).set(r.name, rule.get());
        }
        rt::Ref builtin = builtin_builder.build();
        rt::bind(module, "BuiltInMaskingRule", builtin.get());

        // Read back from the class, so the defaults are the very constants.
        rt::Ref default_rules = rt::Ref::steal(
            PyTuple_New(static_cast<Py_ssize_t>(kBuiltInRules.size())));
        for (std::size_t i = 0; i < kBuiltInRules.size(); ++i)
            PyTuple_SET_ITEM(default_rules.get(), static_cast<Py_ssize_t>(i),
                             builtin.attr(kBuiltInRules[i].name).release());
        rt::bind(module, "DEFAULT_RULES", default_rules.get());
        module_annotations.set_item("DEFAULT_RULES",
                                    final.item(tuple_of(masking_rule.get()).get()).get());

        // --- DenyFields, CompiledDenyFields, EMPTY_DENY_FIELDS ------------------
        rt::Ref empty = rt::tuple({});
        rt::ClassBuilder deny_builder(module, "DenyFields", {});
        deny_builder
            .doc("Patterns tested from the first character of an attribute key; a key that "
                 "matches has its whole value replaced with `mask`.")
            .annotate("fields", tuple_of(str_type).get())
            .set("fields", empty.get())
            .annotate("mask", str_type)
            .set("mask", rt::str("[Redacted]").get());
        rt::Ref deny_fields = frozen_record(deny_builder);
        rt::bind(module, "DenyFields", deny_fields.get());

        rt::ClassBuilder compiled_deny_builder(module, "CompiledDenyFields", {});
        compiled_deny_builder.doc("DenyFields with each pattern compiled, in the same order.")
            .annotate("fields", tuple_of(str_pattern.get()).get())
            .annotate("mask", str_type)
            .classmethod(from_deny_fields_spec);
        st.compiled_deny_fields = frozen_record(compiled_deny_builder);
        rt::bind(module, "CompiledDenyFields", st.compiled_deny_fields.get());

        rt::Ref empty_deny_fields = deny_fields.call();
        rt::bind(module, "EMPTY_DENY_FIELDS", empty_deny_fields.get());

        // --- MaskingMode ----------------------------------------------------------
        rt::Ref masking_mode = rt::make_enum(
            enum_base.get(), module, "MaskingMode",
            {{"FAIL_CLOSED", "fail_closed"}, {"FAIL_OPEN", "fail_open"}},
            "What a value whose masking failed becomes: FAIL_CLOSED exports \"[Dropped]\"; "
            "FAIL_OPEN exports the value unmasked and is meant for non-production use only.");
        rt::bind(module, "MaskingMode", masking_mode.get());
        st.fail_open = masking_mode.attr("FAIL_OPEN");

        // --- Reports ----------------------------------------------------------------
        rt::ClassBuilder source_builder(module, "MaskingPatternSource", {});
        source_builder.doc("The rule (by name) or deny pattern (by its text) whose pattern raised.")
            .annotate(
                "kind",
                literal.item(rt::tuple({rt::str("rule").get(), rt::str("deny_field").get()}).get())
                    .get())
            .annotate("pattern", str_type);
        rt::Ref pattern_source = frozen_record(source_builder);
        rt::bind(module, "MaskingPatternSource", pattern_source.get());

        rt::ClassBuilder group_builder(module, "MaskingFailureGroup", {});
        group_builder.doc("The failures of one item that share a source and an exception class.")
            .annotate("source", optional(pattern_source.get()).get())
            .annotate("error_type", str_type)
            .annotate("error_message", str_type)
            .annotate("count", type_object(&PyLong_Type))
            .annotate("exception", PyExc_BaseException);
        rt::Ref failure_group = frozen_record(group_builder);
        rt::bind(module, "MaskingFailureGroup", failure_group.get());

        rt::ClassBuilder report_builder(module, "MaskingReport", {});
        report_builder
            .doc("Every masking failure of one span or event, grouped by source and exception "
                 "class, largest group first. Carries policy text and counts, never data.")
            .annotate("mode", masking_mode.get())
            .annotate("groups", tuple_of(failure_group.get()).get())
            .property(total_failures_spec);
        rt::Ref report = frozen_record(report_builder);
        rt::bind(module, "MaskingReport", report.get());

        // OnReportHook = Callable[[MaskingReport], None]
        rt::Ref hook_params = rt::list();
        rt::append(hook_params, report.get());
        rt::Ref on_report_hook = callable.item(rt::tuple({hook_params.get(), Py_None}).get());
        rt::bind(module, "OnReportHook", on_report_hook.get());

        rt::add_function(module, default_on_report_def);
        rt::Ref default_hook = rt::Ref::borrow(module).attr("masking_config_default_on_report");

        // --- MaskingConfig, CompiledMaskingConfig, DEFAULT_MASKING_CONFIG -------------
        rt::ClassBuilder config_builder(module, "MaskingConfig", {});
        config_builder
            .doc("The masking policy: value rules applied in order, deny patterns for attribute "
                 "keys, the failure mode and the report hook.\n\n"
                 "Built with no arguments it applies every built-in rule; opting out of value "
                 "rules takes an explicit empty tuple.")
            .annotate("rules", tuple_of(masking_rule.get()).get())
            .set("rules", default_rules.get())
            .annotate("deny_fields", deny_fields.get())
            .set("deny_fields", empty_deny_fields.get())
            .annotate("mode", masking_mode.get())
            .set("mode", masking_mode.attr("FAIL_CLOSED").get())
            .annotate("on_report", optional(on_report_hook.get()).get())
            .set("on_report", default_hook.get())
            .method(masking_config_post_init_spec);
        rt::Ref masking_config = frozen_record(config_builder);
        rt::bind(module, "MaskingConfig", masking_config.get());

        rt::ClassBuilder compiled_config_builder(module, "CompiledMaskingConfig", {});
        compiled_config_builder
            .doc("The compiled policy that the backends and masking sessions read; built once "
                 "per start-up by from_masking_config.")
            .annotate("rules", tuple_of(st.compiled_masking_rule.get()).get())
            .annotate("deny_fields", st.compiled_deny_fields.get())
            .annotate("mode", masking_mode.get())
            .annotate("on_report", optional(on_report_hook.get()).get())
            .classmethod(from_masking_config_spec);
        rt::Ref compiled_config = frozen_record(compiled_config_builder);
        rt::bind(module, "CompiledMaskingConfig", compiled_config.get());

        rt::Ref default_config = masking_config.call(
            {}, {{"rules", default_rules.get()}, {"deny_fields", empty_deny_fields.get()}});
        rt::bind(module, "DEFAULT_MASKING_CONFIG", default_config.get());
        return 0;
    });
}

}  // namespace

PyModuleDef masking_config = {
    PyModuleDef_HEAD_INIT,
    masking_config_name,
    "Declarative masking policy for span attributes.\n\n"
    "This module holds policy only: what to redact, what to call it, what a value whose "
    "masking failed becomes and whom to tell. Applying it belongs to the masker that consumes "
    "a MaskingConfig.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_masking_config>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
