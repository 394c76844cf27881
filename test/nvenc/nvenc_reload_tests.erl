%% Module "nvenc" loaded again over the same library: the library has no upgrade hook, so the
%% VM refuses the new code and the running code, its handles and its resource types stay as
%% they were. Run in a child VM, as a fault there would kill the VM.
-module(nvenc_reload_tests).
-include_lib("eunit/include/eunit.hrl").
-export([reload_sequence/0]).

reload_refused_and_handles_live_test_() ->
    {timeout, 180, fun() ->
        {Status, Out} = tc_child:eval("nvenc_reload_tests:reload_sequence()", 120000),
        ?assertMatch({0, {_, _}}, {Status, binary:match(Out, <<"reload ok">>)})
    end}.

reload_sequence() ->
    ok = cuda_standin:set_devices(2),
    {module, nvenc} = code:ensure_loaded(nvenc),
    Self = self(),
    {Holder, Mon} = spawn_monitor(fun() ->
                                          H = nvenc:zerocopy_test_owned0(0, 16, 8, 1),
                                          Self ! made,
                                          receive reloaded -> Self ! {read, nvenc:zerocopy_test_read0(H, 0)} end
                                  end),
    receive made -> ok end,
    {error, on_load_failure} = code:load_file(nvenc),
    Holder ! reloaded,
    receive {read, {ok, _, 1}} -> ok end,
    receive {'DOWN', Mon, process, Holder, normal} -> ok end,
    [erlang:garbage_collect(P) || P <- processes()],
    _ = erts_debug:set_internal_state(available_internal_state, true),
    ok = erts_debug:set_internal_state(wait, deallocations),
    _ = code:purge(nvenc),
    true = is_binary(nvenc:zerocopy_test_owned0(0, 16, 8, 2)),
    {13, 0} = nvenc:nvenc_version0(),
    io:format("reload ok"),
    halt(0).
