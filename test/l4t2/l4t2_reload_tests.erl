%% Module "l4t2_handler" loaded again over the same library, the handles made before collected,
%% the old code purged, then new handles made: the resource type must have moved to the new
%% code, or the VM frees it with the old one and dies. Run in a child VM, as that fault kills it.
-module(l4t2_reload_tests).
-include_lib("eunit/include/eunit.hrl").
-export([reload_sequence/0]).

reload_purge_then_new_handle_test_() ->
    {timeout, 180, fun() ->
        {Status, Out} = tc_child:eval("l4t2_reload_tests:reload_sequence()", 120000),
        ?assertMatch({0, {_, _}}, {Status, binary:match(Out, <<"reload ok">>)})
    end}.

reload_sequence() ->
    {module, l4t2_handler} = code:ensure_loaded(l4t2_handler),
    Self = self(),
    {Holder, Mon} = spawn_monitor(fun() ->
                                          {ok, _} = l4t2_handler:init_fake_decoder0(),
                                          Self ! made,
                                          receive reloaded -> ok end
                                  end),
    receive made -> ok end,
    {module, l4t2_handler} = code:load_file(l4t2_handler),
    Holder ! reloaded,
    receive {'DOWN', Mon, process, Holder, normal} -> ok end,
    release(),
    _ = code:purge(l4t2_handler),
    {New, Mon2} = spawn_monitor(fun() -> {ok, _} = l4t2_handler:init_fake_decoder0() end),
    receive {'DOWN', Mon2, process, New, normal} -> ok end,
    release(),
    io:format("reload ok"),
    halt(0).

%% Runs the destructors of every handle no process holds.
release() ->
    [erlang:garbage_collect(P) || P <- processes()],
    _ = erts_debug:set_internal_state(available_internal_state, true),
    ok = erts_debug:set_internal_state(wait, deallocations).
