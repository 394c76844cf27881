%% The tc_nif helpers (resources, argument readers, mutex, atom table) in a real VM.
-module(nif_helpers_tests).
-include_lib("eunit/include/eunit.hrl").
-export([reload_sequence/0]).

-define(P, nif_probe).

resource_round_trip_test() ->
    C = ?P:counter_new0(5),
    ?assertEqual(6, ?P:counter_get0(C)),
    ?assertEqual(7, ?P:counter_get0(C)).

resource_refuses_foreign_terms_test_() ->
    [?_assertError(badarg, ?P:counter_get0(T)) || T <- [make_ref(), <<"probe_counter">>, 1, self()]].

resource_destroyed_with_last_handle_test() ->
    D0 = ?P:destroyed0(),
    {Pid, Mon} = spawn_monitor(fun() -> 6 = ?P:counter_get0(?P:counter_new0(5)) end),
    receive {'DOWN', Mon, process, Pid, normal} -> ok after 30000 -> error(holder_stuck) end,
    ?assertEqual(ok, wait_destroyed(D0 + 1)).

%% An object made on an error path and never handed out is destroyed.
resource_dropped_on_error_path_test() ->
    D0 = ?P:destroyed0(),
    ok = ?P:counter_dropped0(),
    ?assertEqual(ok, wait_destroyed(D0 + 1)).

read_args_test_() ->
    Good = [{[1, <<"ab">>, 2.5, true, red], {1, 2, 2.5, true, red}},
            {[-7, <<>>, 3, false, green], {-7, 0, 3.0, false, green}}],
    Bad = [[1.0, <<>>, 1, true, red],            % float for int
           [1 bsl 40, <<>>, 1, true, red],       % int out of range
           [1, "ab", 1, true, red],              % list for binary
           [1, <<>>, one, true, red],            % atom for number
           [1, <<>>, 1, yes, red],               % not a boolean
           [1, <<>>, 1, true, blue]],            % not in the atom table
    [?_assertEqual(Want, apply(?P, read_args0, Args)) || {Args, Want} <- Good] ++
        [?_assertError(badarg, apply(?P, read_args0, Args)) || Args <- Bad].

mutex_with_condition_variable_test() ->
    ?assertEqual(42, ?P:mutex_handoff0()).

%% The module loaded again over the same library, its old handles collected and the old code
%% purged: the types were taken over by the new code, so old handles work across the upgrade
%% and new ones are made on live types. Run in a child VM, as the fault kills the VM.
reload_takes_types_over_test() ->
    {Status, Out} = tc_child:eval("nif_helpers_tests:reload_sequence()"),
    ?assertMatch({0, {_, _}}, {Status, binary:match(Out, <<"reload ok">>)}).

reload_sequence() ->
    Self = self(),
    Holder = spawn(fun() ->
                           C = ?P:counter_new0(1),
                           Self ! made,
                           receive upgraded -> Self ! {got, ?P:counter_get0(C)} end
                   end),
    receive made -> ok end,
    D0 = ?P:destroyed0(),
    {module, ?P} = code:load_file(?P),
    Holder ! upgraded,
    receive {got, 2} -> ok end,
    ok = wait_destroyed(D0 + 1),
    _ = code:purge(?P),
    D1 = ?P:destroyed0(),
    {New, Mon} = spawn_monitor(fun() -> 11 = ?P:counter_get0(?P:counter_new0(10)) end),
    receive {'DOWN', Mon, process, New, normal} -> ok end,
    ok = wait_destroyed(D1 + 1),
    io:format("reload ok"),
    halt(0).

wait_destroyed(N) -> wait_destroyed(N, 3000).

wait_destroyed(_, 0) -> timeout;
wait_destroyed(N, Tries) ->
    [erlang:garbage_collect(P) || P <- processes()],
    case ?P:destroyed0() >= N of
        true -> ok;
        false -> timer:sleep(10), wait_destroyed(N, Tries - 1)
    end.
