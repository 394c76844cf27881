%% Module "dvb_dektec" given arguments of the wrong kind and stopped ports: every call raises
%% badarg or answers its error term, in time.
-module(dvb_input_badarg_tests).
-include_lib("eunit/include/eunit.hrl").

-define(CARD, 10).

rig() ->
    <<"card 10 2145\n"
      "port 1 asi-in\n"
      "port 2 asi-in\n"
      "port 3 asi-in\n">>.

start(Port) ->
    {ok, H} = dvb_dektec:dt_start_input0([{serial, ?CARD}, {port, Port}]),
    H.

fixtures() ->
    Stopped = start(2),
    ok = dvb_dektec:dt_stop_input0(Stopped),
    #{port => start(1), stopped => Stopped}.

cleanup(#{port := H}) ->
    ok = dvb_dektec:dt_stop_input0(H),
    flush().

flush() ->
    receive {asi_mpts, _, _} -> flush(); {error, _} -> flush()
    after 0 -> ok
    end.

any() -> {all_but, []}.
call(F) -> fun(Args) -> apply(dvb_dektec, F, Args) end.

rows() ->
    [{"dt_start_input0", call(dt_start_input0), [[{serial, ?CARD}, {port, 3}]],
      [{0, {all_but, [list]}, badarg},
       %% the pairs before an improper tail are read
       {0, [[{serial, ?CARD}, {port, 3} | tail]], survives},
       {0, [[], [1 | 2], "zz9", [{serial, foo}, {port, 3}],
            [{serial, 1 bsl 64}, {port, 3}], [{serial, -1}, {port, 3}], [{serial, ?CARD}, {port, -1}],
            [{serial, ?CARD}, {port, 1 bsl 40}], [{serial, ?CARD}, {port, 1.5}],
            [{serial, ?CARD}, {port, 1}]], refused}]},
     {"dt_stop_input0", call(dt_stop_input0), [{fixture, port}],
      [{0, any(), {reply, {error, {arg0_not_a_resource, 213}}}},
       {0, [{fixture, stopped}], {reply, ok}}]},
     {"dt_request_read0", call(dt_request_read0), [{fixture, port}, 188],
      [{0, any(), {reply, {error, {arg0_not_a_resource, 398}}}},
       {0, [{fixture, stopped}], survives},
       {1, {all_but, [int]}, {reply, {error, {arg1_not_an_integer, 402}}}},
       {1, [-1, 0, 1 bsl 32, 1 bsl 64, -(1 bsl 64)], survives}]},
     {"dt_input_status0", call(dt_input_status0), [{fixture, port}],
      [{0, any(), {reply, {error, {arg0_not_a_resource, 164}}}},
       {0, [{fixture, stopped}], survives}]}].

bad_arguments_test_() ->
    {setup, fun() -> ok = dtapi_rig:manual_clock(), dtapi_rig:fresh(rig()) end,
     fun(_) -> dtapi_rig:real_clock() end,
     tc_badarg:tests(fun fixtures/0, fun cleanup/1, rows())}.
