%% Module "dektec_asi_out" given arguments of the wrong kind and closed handles: every call
%% raises badarg or answers its error term, in time.
-module(asi_output_badarg_tests).
-include_lib("eunit/include/eunit.hrl").

-define(CARD, 10).
-define(RATE, 8000000).

rig() ->
    <<"card 10 2145\n"
      "port 1 asi-out fifo=400000\n"
      "port 2 asi-out fifo=400000\n"
      "port 3 asi-out fifo=400000\n">>.

fixtures() ->
    {ok, H} = dektec_asi_out:dt_attach_output(?CARD, 1, ?RATE),
    {ok, Closed} = dektec_asi_out:dt_attach_output(?CARD, 2, ?RATE),
    ok = dektec_asi_out:dt_close(Closed),
    #{port => H, closed => Closed}.

cleanup(#{port := H}) -> ok = dektec_asi_out:dt_close(H).

any() -> {all_but, []}.
not_int64() -> tc_badarg:values({all_but, [int]}) ++ [1 bsl 64, -(1 bsl 64)].
call(F) -> fun(Args) -> apply(dektec_asi_out, F, Args) end.

rows() ->
    [{"dt_attach_output", call(dt_attach_output), [?CARD, 3, ?RATE],
      [{0, not_int64(), badarg},
       {0, [-1, 0, 1 bsl 32], {reply, {error, attach_serial}}},
       {1, tc_badarg:values({all_but, [int]}) ++ [-1, 0, 17, 1 bsl 32, 1 bsl 64], badarg},
       {2, tc_badarg:values({all_but, [int]}) ++ [1 bsl 64], badarg}]},
     {"dt_write", call(dt_write), [{fixture, port}, <<16#47, 0:1496>>],
      [{0, any(), badarg},
       {0, [{fixture, closed}], badarg},
       {1, {all_but, [binary]}, badarg},
       {1, [<<>>, <<1, 2, 3>>], survives},
       {1, [binary:copy(<<16#47>>, 400001)], {reply, {error, eagain, 0, 400000}}}]},
     {"dt_close", call(dt_close), [{fixture, port}],
      [{0, any(), badarg},
       {0, [{fixture, closed}], {reply, ok}}]}].

bad_arguments_test_() ->
    {setup, fun() -> ok = dtapi_rig:manual_clock(), dtapi_rig:fresh(rig()) end,
     fun(_) -> dtapi_rig:real_clock() end,
     tc_badarg:tests(fun fixtures/0, fun cleanup/1, rows())}.
