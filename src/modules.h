// The definitions of the package's 25 modules, one per source file.
#pragma once

#include "runtime/ref.h"

namespace vistrel::modules {

extern PyModuleDef root;  // vistrel
extern PyModuleDef errors;  // vistrel.errors
extern PyModuleDef initializer;  // vistrel.initializer
extern PyModuleDef traces;  // vistrel.traces
extern PyModuleDef traces_config;  // vistrel.traces.config
extern PyModuleDef traces_utils;  // vistrel.traces.utils
extern PyModuleDef masking;  // vistrel.traces.masking
extern PyModuleDef masking_config;  // vistrel.traces.masking.config
extern PyModuleDef masking_session;  // vistrel.traces.masking.session
extern PyModuleDef backend;  // vistrel.traces.backend
extern PyModuleDef backend_opentelemetry;  // vistrel.traces.backend.opentelemetry
extern PyModuleDef sentry;  // vistrel.traces.backend.sentry
extern PyModuleDef sentry_sentry;  // vistrel.traces.backend.sentry.sentry
extern PyModuleDef postprocess;  // vistrel.traces.backend.sentry.postprocess
extern PyModuleDef postprocess_chain;  // vistrel.traces.backend.sentry.postprocess.chain
extern PyModuleDef postprocess_gen_ai_semconv;  // vistrel.traces.backend.sentry.postprocess.gen_ai_semconv
extern PyModuleDef postprocess_masking;  // vistrel.traces.backend.sentry.postprocess.masking
extern PyModuleDef instrument;  // vistrel.traces.instrument
extern PyModuleDef instrument_functions;  // vistrel.traces.instrument.functions
extern PyModuleDef instrument_http;  // vistrel.traces.instrument.http
extern PyModuleDef patch;  // vistrel.traces.instrument._patch
extern PyModuleDef patch_langgraph_stream_patch;  // vistrel.traces.instrument._patch.langgraph_stream_patch
extern PyModuleDef logs;  // vistrel.logs
extern PyModuleDef logs_ner_pii_logger_handler;  // vistrel.logs.ner_pii_logger_handler
extern PyModuleDef logs_regex_pii_logger_handler;  // vistrel.logs.regex_pii_logger_handler

}  // namespace vistrel::modules
