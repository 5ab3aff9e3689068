// The shell's failure types. what() is the error's text form: it is what logs show and what
// the page receives as `error`.
#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace appshell {

class AppError : public std::runtime_error {
public:
    explicit AppError(const std::string& text) : std::runtime_error(text) {}
    explicit AppError(const QString& text) : std::runtime_error(text.toStdString()) {}
    explicit AppError(const char* text) : std::runtime_error(text) {}
};

// An operation used in the wrong state ("CryptoService not initialized. ...").
class StateError : public AppError {
public:
    using AppError::AppError;
};

// A value of the wrong JSON or argument type.
class TypeError : public AppError {
public:
    using AppError::AppError;
};

// A malformed input (bad Base64, bad JSON text, bad padding...).
class FormatError : public AppError {
public:
    using AppError::AppError;
};

// A key, path or folder that would leave the folder it belongs to.
class RefusedPathError : public AppError {
public:
    using AppError::AppError;
};

// A file-system or process failure.
class IoError : public AppError {
public:
    using AppError::AppError;
};

// The text form of whatever was thrown.
std::string errorText(const std::exception_ptr& error);
QString errorTextQ(const std::exception_ptr& error);

}  // namespace appshell
