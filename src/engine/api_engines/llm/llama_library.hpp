#pragma once
// The llama.cpp functions the local LLM engine calls, taken from the library
// when the engine first needs it rather than linked: a program that never
// runs a local model never maps llama.cpp.
// Log target `brimvale_lib::engine::api_engines::llm::llama_library`.

#include <llama.h>
#include <tl/expected.hpp>

#include <string>

namespace brimvale::engine::api_engines::llm {

// Every llama.cpp function the engine uses, named without the `llama_`
// prefix: `llama_decode` is the member `decode`.
#define BRIMVALE_LLAMA_FUNCTIONS(X)                                                                                    \
    X(backend_init)                                                                                                    \
    X(batch_get_one)                                                                                                   \
    X(chat_apply_template)                                                                                             \
    X(context_default_params)                                                                                          \
    X(decode)                                                                                                          \
    X(free)                                                                                                            \
    X(get_memory)                                                                                                      \
    X(init_from_model)                                                                                                 \
    X(log_set)                                                                                                         \
    X(memory_clear)                                                                                                    \
    X(model_chat_template)                                                                                             \
    X(model_default_params)                                                                                            \
    X(model_free)                                                                                                      \
    X(model_get_vocab)                                                                                                 \
    X(model_load_from_file)                                                                                            \
    X(n_ctx)                                                                                                           \
    X(sampler_chain_add)                                                                                               \
    X(sampler_chain_default_params)                                                                                    \
    X(sampler_chain_init)                                                                                              \
    X(sampler_free)                                                                                                    \
    X(sampler_init_dist)                                                                                               \
    X(sampler_init_greedy)                                                                                             \
    X(sampler_init_temp)                                                                                               \
    X(sampler_init_top_k)                                                                                              \
    X(sampler_init_top_p)                                                                                              \
    X(sampler_sample)                                                                                                  \
    X(token_to_piece)                                                                                                  \
    X(tokenize)                                                                                                        \
    X(vocab_is_eog)

struct LlamaLibrary {
#define BRIMVALE_LLAMA_MEMBER(name) decltype(&::llama_##name) name = nullptr;
    BRIMVALE_LLAMA_FUNCTIONS(BRIMVALE_LLAMA_MEMBER)
#undef BRIMVALE_LLAMA_MEMBER
};

// Opens llama.cpp and takes every function of the table, once per process
// (thread-safe); later calls answer the first call's result. Error: the
// loader's reason ("cannot open <library>: ...", "<library> has no symbol
// llama_decode").
tl::expected<const LlamaLibrary*, std::string> load_llama_library();

// The table of a load that succeeded. Requires a successful
// load_llama_library (every llama.cpp object the engine holds was made
// after one).
const LlamaLibrary& llama();

}  // namespace brimvale::engine::api_engines::llm
