// `vistrel.traces.backend.sentry.postprocess.gen_ai_semconv`: rewrites the
// OpenTelemetry gen-AI data of a transaction event's child spans into the
// keys and shapes Sentry's gen-AI views read.
//
// Every JSON text and every decoded blob size comes from the host's `json`
// and `base64`, looked up when used, so the renderings match what Python
// code would write byte for byte. A failing input-messages attribute or a
// failing message part is contained where it happens and handed to
// `on_error`; anything else reaches the chain.
//
// The conversion runs on every transaction event. While the module still
// binds its own helper functions, they call each other directly; a rebound
// helper is honoured by calling every helper through the module's names.
#include <array>
#include <string_view>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

enum Fn {
    kConvertInputMessages,
    kFlattenMessage,
    kRenderPart,
    kExtractPartContent,
    kBlobContentSize,
    kRenameGenAiAttributes,
    kFnCount
};
constexpr std::array<const char*, kFnCount> kFnNames{
    "_convert_input_messages", "_flatten_message",   "_render_part",
    "_extract_part_content",   "_blob_content_size", "_rename_gen_ai_attributes"};

// The part types of the rendering table, in the order they are compared.
enum PartType {
    kText,
    kReasoning,
    kCompaction,
    kToolCall,
    kToolCallResponse,
    kServerToolCall,
    kServerToolCallResponse,
    kBlob,
    kFile,
    kUri,
    kPartTypeCount
};
constexpr std::array<const char*, kPartTypeCount> kPartTypeNames{"text",
                                                                 "reasoning",
                                                                 "compaction",
                                                                 "tool_call",
                                                                 "tool_call_response",
                                                                 "server_tool_call",
                                                                 "server_tool_call_response",
                                                                 "blob",
                                                                 "file",
                                                                 "uri"};

struct State {
    rt::Guard helpers;  // the module binds the helper functions it was built with
    std::array<rt::Ref, kPartTypeCount> part_types;
    rt::Ref s_spans, s_data, s_op, s_get, s_operation_name, s_request_messages, s_role, s_parts,
        s_type, s_content, s_name, s_arguments, s_response, s_server_tool_call,
        s_server_tool_call_response, s_mime_type, s_modality, s_file_id, s_uri, s_empty,
        s_question_mark, s_gen_ai_prefix, s_items;
    rt::Ref two;

    template <class F>
    void each(F&& f) {
        helpers.each(f);
        for (auto& t : part_types) f(t);
        for (rt::Ref* r : {&s_spans,
                           &s_data,
                           &s_op,
                           &s_get,
                           &s_operation_name,
                           &s_request_messages,
                           &s_role,
                           &s_parts,
                           &s_type,
                           &s_content,
                           &s_name,
                           &s_arguments,
                           &s_response,
                           &s_server_tool_call,
                           &s_server_tool_call_response,
                           &s_mime_type,
                           &s_modality,
                           &s_file_id,
                           &s_uri,
                           &s_empty,
                           &s_question_mark,
                           &s_gen_ai_prefix,
                           &s_items,
                           &two})
            f(*r);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kDocstring[] =
    "Reshapes OTel gen-AI semantic conventions into the vocabulary Sentry renders.";
constexpr const char kInputMessagesFailed[] =
    "The gen-AI conversion stage could not convert gen_ai.input.messages, so it was left "
    "unconverted. Emit gen_ai.input.messages as a JSON list of messages; if it is, report it to "
    "the Vistrel team.";
constexpr const char kPartFailed[] =
    "The gen-AI conversion stage could not render a gen_ai.input.messages part, so it was "
    "replaced with a placeholder. Report it to the Vistrel team.";
constexpr const char kUnconvertibleTail[] = ". Contact Vistrel team to look into this issue]";

// ============================================================================
// Helpers
// ============================================================================

// `obj.get(key)` or `obj.get(key, fallback)`.
rt::Ref get(const State& st, PyObject* obj, PyObject* key, PyObject* fallback = nullptr) {
    if (PyDict_CheckExact(obj)) {
        PyObject* out = nullptr;
        if (PyDict_GetItemRef(obj, key, &out) < 0) rt::throw_pending();
        if (out) return rt::Ref::steal(out);
        return rt::Ref::borrow(fallback ? fallback : Py_None);
    }
    rt::Ref method = rt::Ref::borrow(obj).attr(st.s_get.get());
    return fallback ? method.call({key, fallback}) : method.call({key});
}

bool contains(PyObject* container, PyObject* key) {
    return rt::check(PySequence_Contains(container, key)) != 0;
}

// Joins the text pieces of one rendering.
rt::Ref join(std::initializer_list<PyObject*> pieces) {
    rt::Ref out = rt::str("");
    for (PyObject* piece : pieces) out = rt::Ref::steal(PyUnicode_Concat(out.get(), piece));
    return out;
}

rt::Ref text(PyObject* value) { return rt::Ref::steal(PyObject_Str(value)); }

// The helpers of one conversion: called directly while the module binds its
// own, through the module's names otherwise.
struct Conversion {
    PyObject* module;
    const State& st;
    bool direct;

    rt::Ref call(Fn fn, std::initializer_list<PyObject*> args) const {
        return rt::global(module, kFnNames[fn]).call(args);
    }
};

// `json.dumps(value, indent=2, default=str)`.
rt::Ref indented_json(const Conversion& c, PyObject* value) {
    rt::Ref dumps = rt::global(c.module, "json").attr("dumps");
    return dumps.call({value}, {{"indent", c.st.two.get()},
                                {"default", reinterpret_cast<PyObject*>(&PyUnicode_Type)}});
}

// `_deliver_error(on_error, BeforeSendTransactionError(message), cause)`,
// inside the `except` clause that caught `cause`.
void deliver(const Conversion& c, PyObject* on_error, const char* message, const rt::Ref& cause) {
    rt::HandledScope handling(cause.get());
    rt::Ref error =
        rt::global(c.module, "BeforeSendTransactionError").call({rt::str(message).get()});
    rt::global(c.module, "_deliver_error").call({on_error, error.get(), cause.get()});
}

// ============================================================================
// The conversion
// ============================================================================

rt::Ref blob_content_size(const Conversion& c, PyObject* content) {
    if (!PyUnicode_Check(content)) return c.st.s_question_mark;
    rt::Ref decode = rt::global(c.module, "base64").attr("b64decode");
    PyObject* decoded = nullptr;
    {
        rt::Ref kwnames = rt::tuple({rt::interned("validate").get()});
        PyObject* argv[2] = {content, Py_True};
        decoded = PyObject_Vectorcall(decode.get(), argv, 1, kwnames.get());
    }
    Py_ssize_t size;
    if (decoded) {
        rt::Ref bytes = rt::Ref::steal(decoded);
        size = PyObject_Length(bytes.get());
    } else {
        // Not strict base64 (blanks, line breaks, padding, non-ASCII): its length as text.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) rt::throw_pending();
        rt::Ref exc = rt::fetch();
        rt::HandledScope handling(exc.get());
        size = PyObject_Length(content);
    }
    if (size < 0) rt::throw_pending();
    return rt::Ref::steal(PyLong_FromSsize_t(size));
}

// `part.get("mime_type") or part.get("modality")`, then `or ""` for a URI.
rt::Ref media(const Conversion& c, PyObject* part, bool empty_last) {
    rt::Ref mime = get(c.st, part, c.st.s_mime_type.get());
    if (mime.truthy()) return mime;
    rt::Ref modality = get(c.st, part, c.st.s_modality.get());
    if (empty_last && !modality.truthy()) return c.st.s_empty;
    return modality;
}

rt::Ref extract_part_content(const Conversion& c, PyObject* part) {
    const State& st = c.st;
    rt::Ref type = get(st, part, st.s_type.get());
    int kind = kPartTypeCount;
    for (int i = 0; i < kPartTypeCount; ++i) {
        rt::Ref equal = rt::Ref::steal(
            PyObject_RichCompare(type.get(), st.part_types[i].get(), Py_EQ));
        if (equal.truthy()) {
            kind = i;
            break;
        }
    }
    auto string_content = [&]() -> rt::Ref {
        rt::Ref content = get(st, part, st.s_content.get());
        return PyUnicode_Check(content.get()) ? content : rt::Ref::none();
    };
    auto tool = [&](const char* heading, PyObject* member) {
        rt::Ref name = text(get(st, part, st.s_name.get(), st.s_empty.get()).get());
        rt::Ref body = indented_json(c, get(st, part, member).get());
        return join(
            {rt::str("Tool Name:\n").get(), name.get(), rt::str(heading).get(), body.get()});
    };
    switch (kind) {
        case kText:
        case kCompaction:
            return string_content();
        case kReasoning: {
            rt::Ref content = string_content();
            if (content.is_none()) return content;
            return join({rt::str("[reasoning] ").get(), content.get()});
        }
        case kToolCall:
            return tool("\n\nArguments:\n", st.s_arguments.get());
        case kToolCallResponse:
            return indented_json(c, get(st, part, st.s_response.get()).get());
        case kServerToolCall:
            return tool("\n\nServer Tool Call:\n", st.s_server_tool_call.get());
        case kServerToolCallResponse:
            return indented_json(c, get(st, part, st.s_server_tool_call_response.get()).get());
        case kBlob: {
            rt::Ref shown = text(media(c, part, false).get());
            rt::Ref content = get(st, part, st.s_content.get());
            rt::Ref size = c.direct ? blob_content_size(c, content.get())
                                    : c.call(kBlobContentSize, {content.get()});
            return join({rt::str("[blob: ").get(), shown.get(), rt::str(", ").get(),
                         text(size.get()).get(), rt::str(" bytes]").get()});
        }
        case kFile: {
            rt::Ref shown = text(media(c, part, false).get());
            rt::Ref file_id = text(get(st, part, st.s_file_id.get(), st.s_empty.get()).get());
            return join(
                {rt::str("[file: ").get(), shown.get(), rt::str("] ").get(), file_id.get()});
        }
        case kUri: {
            rt::Ref shown = text(media(c, part, true).get());
            rt::Ref uri = text(get(st, part, st.s_uri.get(), st.s_empty.get()).get());
            return join({rt::str("[").get(), shown.get(), rt::str("] ").get(), uri.get()});
        }
        default: {
            rt::Ref content = string_content();
            if (!content.is_none()) return content;
            return join({rt::str("[").get(), text(type.get()).get(), rt::str("]").get()});
        }
    }
}

rt::Ref render_part(const Conversion& c, PyObject* part, PyObject* on_error) {
    return rt::recover(
        [&] {
            return c.direct ? extract_part_content(c, part) : c.call(kExtractPartContent, {part});
        },
        [&](rt::Ref& exc) {
            deliver(c, on_error, kPartFailed, exc);
            rt::HandledScope handling(exc.get());
            rt::Ref type = text(get(c.st, part, c.st.s_type.get()).get());
            rt::Ref error_name = rt::Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
            return join({rt::str("[unconvertible part: type=").get(), type.get(),
                         rt::str(", error=").get(), error_name.get(),
                         rt::str(kUnconvertibleTail).get()});
        });
}

rt::Ref flatten_message(const Conversion& c, PyObject* message, PyObject* on_error) {
    const State& st = c.st;
    rt::Ref entries = rt::list();
    if (!PyDict_Check(message)) return entries;
    rt::Ref role = get(st, message, st.s_role.get());
    rt::Ref parts = get(st, message, st.s_parts.get());
    if (!PyUnicode_Check(role.get()) || !PyList_Check(parts.get())) return entries;
    rt::for_each(parts.get(), [&](rt::Ref& part) {
        if (!PyDict_Check(part.get())) return;
        rt::Ref content = c.direct ? render_part(c, part.get(), on_error)
                                   : c.call(kRenderPart, {part.get(), on_error});
        if (content.is_none()) return;
        rt::Ref entry = rt::dict();
        entry.set_item(st.s_role.get(), role.get());
        entry.set_item(st.s_content.get(), content.get());
        rt::append(entries, entry.get());
    });
    return entries;
}

void convert_input_messages(const Conversion& c, PyObject* span, PyObject* attributes,
                            PyObject* on_error) {
    const State& st = c.st;
    rt::Ref key = rt::global(c.module, "OTEL_INPUT_MESSAGES");
    if (!contains(attributes, key.get())) return;
    rt::Ref raw = rt::Ref::borrow(attributes).item(key.get());
    // Written only after everything that can fail: a failure leaves the
    // attribute as it was and writes nothing.
    rt::try_ordinary(
        [&] {
            rt::Ref messages = rt::global(c.module, "json").attr("loads").call({raw.get()});
            rt::Ref entries = rt::list();
            rt::for_each(messages.get(), [&](rt::Ref& message) {
                rt::Ref flat = c.direct ? flatten_message(c, message.get(), on_error)
                                        : c.call(kFlattenMessage, {message.get(), on_error});
                entries = rt::Ref::steal(PySequence_InPlaceConcat(entries.get(), flat.get()));
            });
            if (PyList_GET_SIZE(entries.get()) == 0) return;
            rt::Ref dumped = rt::global(c.module, "json").attr("dumps").call({entries.get()});
            rt::Ref::borrow(span)
                .item(st.s_data.get())
                .set_item(st.s_request_messages.get(), dumped.get());
            rt::check(PyObject_DelItem(attributes, key.get()));
        },
        [&](rt::Ref& exc) { deliver(c, on_error, kInputMessagesFailed, exc); });
}

void rename_gen_ai_attributes(const Conversion& c, PyObject* span, PyObject* attributes) {
    rt::Ref renames = rt::global(c.module, "GEN_AI_ATTRIBUTE_RENAME_MAP");
    rt::Ref items = rt::Ref::steal(PyObject_CallMethodNoArgs(renames.get(), c.st.s_items.get()));
    rt::for_each(items.get(), [&](rt::Ref& pair) {
        rt::Ref otel_key = rt::Ref::steal(PySequence_GetItem(pair.get(), 0));
        rt::Ref sentry_key = rt::Ref::steal(PySequence_GetItem(pair.get(), 1));
        if (!contains(attributes, otel_key.get())) return;
        rt::Ref value = rt::Ref::borrow(attributes).item(otel_key.get());
        rt::Ref::borrow(span).item(c.st.s_data.get()).set_item(sentry_key.get(), value.get());
        rt::check(PyObject_DelItem(attributes, otel_key.get()));
    });
}

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<3> kConvertSig{
    "convert_otel_gen_ai_semconv_to_sentry_semconv",
    {rt::arg("event"), rt::arg("hint"), rt::kwonly("on_error", rt::or_none)}};
PyObject* convert(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [event, hint, on_error] = kConvertSig.bind(args, nargsf, kwnames);
        (void)hint;
        if (event == Py_None) return rt::Ref::none();
        State& st = S::of(module);
        rt::Ref event_ref = rt::Ref::borrow(event), on_error_ref = rt::Ref::borrow(on_error);
        if (!contains(event, st.s_spans.get())) return event_ref;
        const Conversion c{module, st, st.helpers.intact()};
        rt::Ref spans = event_ref.item(st.s_spans.get());
        rt::for_each(spans.get(), [&](rt::Ref& span) {
            rt::Ref attributes = get(st, span.get(), st.s_data.get());
            if (!PyDict_Check(attributes.get())) return;
            if (!contains(attributes.get(), st.s_operation_name.get())) return;
            rt::Ref operation = attributes.item(st.s_operation_name.get());
            rt::Ref converted = rt::global(module, "CONVERTED_GEN_AI_OPERATION_NAME");
            if (!contains(converted.get(), operation.get())) return;
            rt::Ref name = rt::Ref::steal(PyObject_Format(operation.get(), nullptr));
            span.set_item(st.s_op.get(), join({st.s_gen_ai_prefix.get(), name.get()}).get());
            if (c.direct) {
                convert_input_messages(c, span.get(), attributes.get(), on_error);
                rename_gen_ai_attributes(c, span.get(), attributes.get());
            } else {
                c.call(kConvertInputMessages, {span.get(), attributes.get(), on_error});
                c.call(kRenameGenAiAttributes, {span.get(), attributes.get()});
            }
        });
        return event_ref;
    });
}

// The helpers as Python code calls them: each calls the others by name.
Conversion by_name(PyObject* module) { return Conversion{module, S::of(module), false}; }

constexpr rt::Signature<3> kConvertInputMessagesSig{
    "_convert_input_messages", {rt::arg("span"), rt::arg("attributes"), rt::arg("on_error")}};
PyObject* fn_convert_input_messages(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [span, attributes, on_error] = kConvertInputMessagesSig.bind(args, nargsf, kwnames);
        convert_input_messages(by_name(module), span, attributes, on_error);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kFlattenMessageSig{"_flatten_message",
                                              {rt::arg("message"), rt::arg("on_error")}};
PyObject* fn_flatten_message(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [message, on_error] = kFlattenMessageSig.bind(args, nargsf, kwnames);
        return flatten_message(by_name(module), message, on_error);
    });
}

constexpr rt::Signature<2> kRenderPartSig{"_render_part", {rt::arg("part"), rt::arg("on_error")}};
PyObject* fn_render_part(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [part, on_error] = kRenderPartSig.bind(args, nargsf, kwnames);
        return render_part(by_name(module), part, on_error);
    });
}

constexpr rt::Signature<1> kExtractPartContentSig{"_extract_part_content", {rt::arg("part")}};
PyObject* fn_extract_part_content(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [part] = kExtractPartContentSig.bind(args, nargsf, kwnames);
        return extract_part_content(by_name(module), part);
    });
}

constexpr rt::Signature<1> kBlobContentSizeSig{"_blob_content_size", {rt::arg("content")}};
PyObject* fn_blob_content_size(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [content] = kBlobContentSizeSig.bind(args, nargsf, kwnames);
        return blob_content_size(by_name(module), content);
    });
}

constexpr rt::Signature<2> kRenameGenAiAttributesSig{"_rename_gen_ai_attributes",
                                                     {rt::arg("span"), rt::arg("attributes")}};
PyObject* fn_rename_gen_ai_attributes(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [span, attributes] = kRenameGenAiAttributesSig.bind(args, nargsf, kwnames);
        rename_gen_ai_attributes(by_name(module), span, attributes);
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec convert_def{
    kConvertSig,
    "Convert the OpenTelemetry gen-AI data of the event's child spans to Sentry's keys, in "
    "place, and return the event (None for None).\n\n"
    "A span whose operation is one of CONVERTED_GEN_AI_OPERATION_NAME gets the op \"gen_ai.\" "
    "plus that name, its gen_ai.input.messages flattened into gen_ai.request.messages and the "
    "renames of GEN_AI_ATTRIBUTE_RENAME_MAP. A failing input-messages attribute or message "
    "part is delivered to on_error as a BeforeSendTransactionError; any other failure "
    "propagates.",
    convert};

// In the order the module defines them.
constexpr rt::FunctionSpec function_defs[kFnCount] = {
    {kConvertInputMessagesSig,
     "Flatten gen_ai.input.messages into gen_ai.request.messages; a failure leaves the "
     "attribute as it was and is delivered to on_error.",
     fn_convert_input_messages},
    {kFlattenMessageSig, "One {\"role\", \"content\"} entry per displayable part of a message.",
     fn_flatten_message},
    {kRenderPartSig,
     "The rendered text of a part, None when it is not displayable, or a placeholder when "
     "rendering it failed.",
     fn_render_part},
    {kExtractPartContentSig, "Render one message part by its type.", fn_extract_part_content},
    {kBlobContentSizeSig,
     "The decoded size of strict base64 content, its length when it is not strict base64, "
     "\"?\" when it is not a string.",
     fn_blob_content_size},
    {kRenameGenAiAttributesSig,
     "Move the values of GEN_AI_ATTRIBUTE_RENAME_MAP's OpenTelemetry keys to their Sentry "
     "keys.",
     fn_rename_gen_ai_attributes},
};

// ============================================================================
// Module definition
// ============================================================================

constexpr std::array<std::pair<const char*, const char*>, 7> kRenames{{
    {"gen_ai.output.messages", "gen_ai.response.text"},
    {"gen_ai.tool.call.arguments", "gen_ai.tool.input"},
    {"gen_ai.tool.call.result", "gen_ai.tool.output"},
    {"gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.input_tokens.cached"},
    {"gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.input_tokens.cache_write"},
    {"gen_ai.usage.reasoning.output_tokens", "gen_ai.usage.output_tokens.reasoning"},
    {"gen_ai.usage.reasoning_tokens", "gen_ai.usage.output_tokens.reasoning"},
}};

constexpr std::array<const char*, 6> kConvertedOperations{
    "chat", "embeddings", "execute_tool", "generate_content", "invoke_agent", "text_completion"};

int exec_gen_ai_semconv(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind(module, "base64", rt::import("base64").get());
        rt::bind(module, "json", rt::import("json").get());
        for (const char* name : {"Any", "cast"})
            rt::bind(module, name, rt::import_attr("typing", name).get());
        for (const char* name : {"Event", "Hint"})
            rt::bind(module, name, rt::import_attr("sentry_sdk.types", name).get());
        for (const char* name : {"BeforeSendTransactionError", "OnErrorHook", "_deliver_error"})
            rt::bind(module, name, rt::import_attr("vistrel.errors", name).get());

        rt::Ref operations = rt::Ref::steal(PySet_New(nullptr));
        for (const char* name : kConvertedOperations)
            rt::check(PySet_Add(operations.get(), rt::str(name).get()));
        rt::bind(module, "CONVERTED_GEN_AI_OPERATION_NAME", operations.get());
        rt::bind(module, "OTEL_INPUT_MESSAGES", rt::str("gen_ai.input.messages").get());
        rt::Ref renames = rt::dict();
        for (auto [otel_key, sentry_key] : kRenames)
            renames.set_item(otel_key, rt::str(sentry_key).get());
        rt::bind(module, "GEN_AI_ATTRIBUTE_RENAME_MAP", renames.get());

        for (int i = 0; i < kPartTypeCount; ++i) st.part_types[i] = rt::interned(kPartTypeNames[i]);
        st.s_spans = rt::interned("spans");
        st.s_data = rt::interned("data");
        st.s_op = rt::interned("op");
        st.s_get = rt::interned("get");
        st.s_operation_name = rt::interned("gen_ai.operation.name");
        st.s_request_messages = rt::interned("gen_ai.request.messages");
        st.s_role = rt::interned("role");
        st.s_parts = rt::interned("parts");
        st.s_type = rt::interned("type");
        st.s_content = rt::interned("content");
        st.s_name = rt::interned("name");
        st.s_arguments = rt::interned("arguments");
        st.s_response = rt::interned("response");
        st.s_server_tool_call = rt::interned("server_tool_call");
        st.s_server_tool_call_response = rt::interned("server_tool_call_response");
        st.s_mime_type = rt::interned("mime_type");
        st.s_modality = rt::interned("modality");
        st.s_file_id = rt::interned("file_id");
        st.s_uri = rt::interned("uri");
        st.s_empty = rt::interned("");
        st.s_question_mark = rt::interned("?");
        st.s_gen_ai_prefix = rt::interned("gen_ai.");
        st.s_items = rt::interned("items");
        st.two = rt::Ref::steal(PyLong_FromLong(2));

        rt::add_function(module, convert_def);
        PyObject* ns = PyModule_GetDict(module);
        for (std::size_t i = 0; i < kFnCount; ++i) {
            rt::add_function(module, function_defs[i]);
            st.helpers.binds(ns, kFnNames[i]);
        }
        st.helpers.arm();
        return 0;
    });
}

}  // namespace

PyModuleDef postprocess_gen_ai_semconv = {
    PyModuleDef_HEAD_INIT,
    postprocess_gen_ai_semconv_name,
    kDocstring,
    sizeof(State),
    nullptr,
    rt::module_slots<exec_gen_ai_semconv>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
