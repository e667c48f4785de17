// The engine's networking types. Every task runs on one io_context per thread, so executors are
// that context's own (8 bytes) rather than the type-erased default (56 bytes) that every socket,
// timer, pending operation and coroutine frame would otherwise carry: memory per connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

using Executor = asio::io_context::executor_type;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using TcpAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

inline constexpr asio::use_awaitable_t<Executor> useAwaitable;
// Completion as a tuple with the error code first: errors are values inside tasks too.
inline const auto useTuple = asio::experimental::as_tuple(useAwaitable);
