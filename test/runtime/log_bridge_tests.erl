%% The log bridge installed by module "avcodec", fed by lines the probe library logs under the
%% transcoders' class name (and under a libav class name).
-module(log_bridge_tests).
-include_lib("eunit/include/eunit.hrl").

-define(P, runtime_probe).
-define(TRACE, 56).

setup() ->
    true = avcodec:nif_loaded(),
    true = avcodec:enable_ffmpeg_logs0(false),
    ok = avcodec:set_logger_pid0(self()),
    true = avcodec:set_loglevel0(info),
    flush().

flush() -> receive {'$transcoder_log', _, _} -> flush() after 0 -> ok end.

%% The next log message; Sentinel lines prove earlier ones were dropped.
next_line() ->
    receive {'$transcoder_log', Level, Line} -> {Level, Line} after 10000 -> error(no_log_line) end.

ends_with(Line, Suffix) -> lists:suffix(Suffix, Line).

bridge_test_() ->
    {setup, fun setup/0, fun(_) -> ok end,
     [fun own_lines_reach_the_logger/0,
      fun lines_above_level_are_dropped/0,
      fun trace_level_arrives_as_unknown/0,
      fun libav_lines_only_with_forwarding/0,
      fun bad_logger_keeps_previous/0]}.

own_lines_reach_the_logger() ->
    setup(),
    ok = ?P:log(16, "from scheduler"),
    {error, L1} = next_line(),
    ?assert(ends_with(L1, "from scheduler\n")),
    ?assert(lists:prefix("[transcoder_streamer_log @ ", L1)),
    ok = ?P:log_from_thread(24, "from thread"),
    {warning, L2} = next_line(),
    ?assert(ends_with(L2, "from thread\n")).

lines_above_level_are_dropped() ->
    setup(),
    true = avcodec:set_loglevel0(warning),
    ok = ?P:log_from_thread(32, "info line"),
    ok = ?P:log_from_thread(24, "sentinel"),
    {warning, L} = next_line(),
    ?assert(ends_with(L, "sentinel\n")).

trace_level_arrives_as_unknown() ->
    setup(),
    true = avcodec:set_loglevel0(debug),
    ok = ?P:log_from_thread(?TRACE, "trace hidden"),
    ok = ?P:log_from_thread(48, "debug sentinel"),
    {debug, L1} = next_line(),
    ?assert(ends_with(L1, "debug sentinel\n")),
    ok = ?P:set_log_level(?TRACE),
    ok = ?P:log_from_thread(?TRACE, "trace shown"),
    {unknown, L2} = next_line(),
    ?assert(ends_with(L2, "trace shown\n")).

libav_lines_only_with_forwarding() ->
    setup(),
    ok = ?P:log_other(16, "libav hidden"),
    ok = ?P:log_from_thread(16, "own sentinel"),
    {error, L1} = next_line(),
    ?assert(ends_with(L1, "own sentinel\n")),
    true = avcodec:enable_ffmpeg_logs0(true),
    ok = ?P:log_other(16, "libav shown"),
    {error, L2} = next_line(),
    ?assert(ends_with(L2, "libav shown\n")),
    ?assert(lists:prefix("[AVCodecContext @ ", L2)),
    true = avcodec:enable_ffmpeg_logs0(false).

bad_logger_keeps_previous() ->
    setup(),
    ?assertError(badarg, avcodec:set_logger_pid0(not_a_pid)),
    ok = ?P:log(16, "still here"),
    {error, L} = next_line(),
    ?assert(ends_with(L, "still here\n")).

%% Without a logger, and with a logger that died, lines go to standard error with "\r\n";
%% libav lines without forwarding go nowhere.
standard_error_fallback_test_() ->
    {timeout, 120, fun standard_error_fallback/0}.

standard_error_fallback() ->
    Expr = "true = avcodec:nif_loaded(), true = avcodec:set_loglevel0(info), "
           "runtime_probe:log(16, \"no logger\"), "
           "runtime_probe:log_from_thread(16, \"no logger thread\"), "
           "runtime_probe:log_other(16, \"hidden libav\"), "
           "P = spawn(fun() -> ok end), ok = avcodec:set_logger_pid0(P), "
           "M = monitor(process, P), receive {'DOWN', M, _, _, _} -> ok end, "
           "runtime_probe:log(16, \"dead logger\"), "
           "runtime_probe:log_from_thread(16, \"dead logger thread\"), "
           %% Lines from scheduler threads pass through one queue in order: once this one
           %% arrives, the earlier ones were written.
           "ok = avcodec:set_logger_pid0(self()), runtime_probe:log(16, \"sync\"), "
           "receive {'$transcoder_log', _, _} -> halt(0) after 10000 -> halt(3) end.",
    {0, Out} = tc_child:eval(Expr),
    Text = binary_to_list(Out),
    [?assertNotEqual(nomatch, string:find(Text, S ++ "\n\r\n"), S)
     || S <- ["no logger", "no logger thread", "dead logger", "dead logger thread"]],
    ?assertEqual(nomatch, string:find(Text, "hidden libav")).
