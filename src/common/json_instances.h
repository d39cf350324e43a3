// nlohmann/json's parser and serializer are compiled once, in json_instances.cpp, instead of in
// every file that reads or writes JSON: the declarations below tell the other files that the code
// exists already. Including this is optional (the precompiled headers do it); without it a file
// simply compiles its own copy.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The input kinds parse() is given here: std::string (and its iterators), const char* and
// std::string_view, std::istream.
#define LOJIX_JSON_INPUTS(X, KEYWORD, JSON)                                                  \
  X(KEYWORD, JSON, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)  \
  X(KEYWORD, JSON, nlohmann::detail::iterator_input_adapter<const char*>)                   \
  X(KEYWORD, JSON, nlohmann::detail::input_stream_adapter)

#define LOJIX_JSON_READER(KEYWORD, JSON, INPUT)                 \
  KEYWORD template class nlohmann::detail::lexer<JSON, INPUT>; \
  KEYWORD template class nlohmann::detail::parser<JSON, INPUT>;

#define LOJIX_JSON_TEMPLATES(KEYWORD, JSON)                                  \
  KEYWORD template class nlohmann::detail::serializer<JSON>;               \
  KEYWORD template class nlohmann::detail::json_sax_dom_parser<JSON>;      \
  KEYWORD template class nlohmann::detail::json_sax_dom_callback_parser<JSON>; \
  LOJIX_JSON_INPUTS(LOJIX_JSON_READER, KEYWORD, JSON)

LOJIX_JSON_TEMPLATES(extern, nlohmann::json)
LOJIX_JSON_TEMPLATES(extern, nlohmann::ordered_json)
