%% Regressions of faults a host could reach that ended or stalled the whole VM: oversized
%% caption data, graphs whose pictures do not fit the codec, drawtext updates, thread counts.
%% Sequences that crashed run in a child VM, so a regression fails one case, not the suite.
-module(avcodec_faults_tests).
-include_lib("eunit/include/eunit.hrl").

-export([scenario/1]).

-import(encode_helpers, [await/1, encode/2]).

-define(FONT, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").

opts(Size, Spec) ->
    #{codec => h264, size => Size, filter_spec => Spec, b => 300000, fps => #{num => 25, den => 1},
      preset => <<"ultrafast">>}.

h264(Size, Spec) ->
    {ok, _, E} = avcodec:init_encoder0_nif(libx264, opts(Size, Spec)),
    E.

small() -> h264(#{width => 64, height => 64}, <<"null">>).
%% A 256x256 encoder fed 64x64 pictures.
large(Spec) -> h264(#{width => 256, height => 256, in_width => 64, in_height => 64}, Spec).

picture() -> binary:copy(<<128>>, 6144).

%% Runs scenario(Name) in a child VM: {ExitStatus, Result}.
in_child(Name) ->
    Expr = lists:flatten(io_lib:format("io:format(\"~~nresult:~~w.~~n\", [~s:scenario(~w)]), halt(0).",
                                       [?MODULE, Name])),
    {Status, Out} = tc_child:eval(Expr, 120000),
    case re:run(Out, "\nresult:(.*)\n", [{capture, all_but_first, list}]) of
        {match, [Text]} ->
            {ok, Tokens, _} = erl_scan:string(Text),
            {ok, Term} = erl_parse:parse_term(Tokens),
            {Status, Term};
        nomatch -> {Status, Out}
    end.

%% Each sequence as the host made it; the result is what the child prints before it halts.
scenario(megabyte_side_data) ->
    E = small(),
    Sent = encode(E, [picture(), 0, 0, false, binary:copy(<<1>>, 1048575)]),
    {Sent, element(1, avcodec:flush_encoder0_nif(E))};
scenario(graph_output_too_small) ->
    avcodec:init_encoder0_nif(libx264, opts(#{width => 256, height => 256, in_width => 64, in_height => 64},
                                            <<"scale=256:2">>));
scenario(burn_graph_of_other_size) ->
    E = large(<<"scale=256:256">>),
    Burn = avcodec:set_burn0(E, <<"null">>),
    Encoded = [element(1, encode(E, [picture(), I * 3600, 0, false, <<>>])) || I <- lists:seq(0, 3)],
    ok = avcodec:close0_nif(E),
    release(),
    {Burn, Encoded};
scenario({graph_change, Change}) ->
    Reply = graph_change(Change),
    {Reply, element(1, encode(get(encoder), [picture(), 0, 0, false, <<>>]))};
scenario(size_changing_per_picture) ->
    %% the graph is built for 64x64, then shortens each picture it passes
    E = h264(#{width => 64, height => 64}, <<"scale=w=64:h='64-n*16':eval=frame">>),
    Encoded = [element(1, encode(E, [picture(), I * 3600, 0, false, <<>>])) || I <- lists:seq(0, 2)],
    {Encoded, element(1, avcodec:flush_encoder0_nif(E))};
scenario(tab_width_after_updates) ->
    Fresh = raw_luma(raw_burn(drawtext("a\tb"))),
    E = raw_burn(drawtext("hi")),
    [ok = avcodec:burn_text0(E, <<"clock">>, T) || T <- lists:duplicate(40, <<"x\ty">>) ++ [<<"a\tb">>]],
    Fresh =:= raw_luma(E);
scenario(drawtext_updates) ->
    E = small(),
    {ok, []} = avcodec:set_burn0(E, <<"drawtext@clock=text=hi">>),
    Updates = [avcodec:burn_text0(E, <<"clock">>, <<"x">>) || _ <- lists:seq(1, 13)],
    Tab = avcodec:burn_text0(E, <<"clock">>, <<"a\tb">>),
    {lists:usort(Updates), Tab, element(1, encode(E, [picture(), 0, 0, false, <<>>]))}.

%% Runs the destructors of dropped handles now, as the VM would later.
release() ->
    erlang:garbage_collect(),
    _ = erts_debug:set_internal_state(available_internal_state, true),
    ok = erts_debug:set_internal_state(wait, deallocations).

crash_sequences_test_() ->
    Cases = [{megabyte_side_data, {{error, too_big}, ok}},
             {graph_output_too_small, {error, fail_to_open_video_graph}},
             {burn_graph_of_other_size, {{error, filter_error}, [ok, ok, ok, ok]}},
             {drawtext_updates, {[ok], ok, ok}}],
    [{atom_to_list(Name), {timeout, 150, ?_assertEqual({0, Expected}, in_child(Name))}} || {Name, Expected} <- Cases].

%% --- caption data --------------------------------------------------------------------

%% cc_data constructs (cc_valid, field 1, two bytes), free of zero bytes so that the SEI in the
%% packet carries them as they are.
constructs(N) -> binary:copy(<<16#fc, 16#94, 16#20>>, N).

%% The constructs the stream's A53 SEI carries: its cc_count and the bytes after it.
a53_in(Packets) ->
    Data = iolist_to_binary([D || {ok, _, _, _, _, D} <- Packets]),
    case binary:match(Data, <<"GA94", 3>>) of
        {At, 5} ->
            <<_:At/binary, _:5/binary, Flags, _Reserved, Rest/binary>> = Data,
            Count = Flags band 31,
            binary:part(Rest, 0, 3 * Count);
        nomatch -> none
    end.

side_data_test_() ->
    Cases = [{"31 constructs are carried", constructs(31), {ok, constructs(31)}},
             {"a partial construct is left out", <<(constructs(2))/binary, 16#fc>>, {ok, constructs(2)}},
             {"32 constructs are refused", constructs(32), {error, too_big}},
             {"one byte beyond is refused", <<(constructs(31))/binary, 16#fc>>, {error, too_big}}],
    [{Name, fun() ->
         E = small(),
         case encode(E, [picture(), 0, 0, true, SideData]) of
             {ok, Packets, _} ->
                 {ok, Rest} = avcodec:flush_encoder0_nif(E),
                 ?assertEqual(Expected, {ok, a53_in(Packets ++ Rest)});
             Error ->
                 ?assertEqual(Expected, Error),
                 %% the encoder goes on
                 ?assertMatch({ok, _, _}, encode(E, [picture(), 3600, 0, false, <<>>]))
         end
     end} || {Name, SideData, Expected} <- Cases].

%% --- graph output against the codec --------------------------------------------------

png(W, H) ->
    {ok, [{_, _, _, Png}], _} = media_fixture:encode_video(png, {solid, 235, 128, 128}, W, H, 1, #{pix_fmt => rgba}),
    Png.

%% Every graph that would hand the codec pictures of another size is refused where it is
%% built, with the error term of that call, and the encoder keeps its old graph.
graph_change(burn) -> avcodec:set_burn0(large(), <<"drawtext=fontfile=" ?FONT ":text=x,scale=128:128">>);
graph_change(logo) -> logo_status(avcodec:set_logo_bin0(large(), 0, png(8, 8), <<"[in][logo]overlay">>, <<>>, <<>>));
graph_change(alogo) -> logo_status(avcodec:set_logo_bin0(large(), 3, png(8, 8), <<"[in][alogo]overlay">>, <<>>, <<>>));
graph_change(logo_removed) -> avcodec:remove_logo_bin0(large(), 0, <<"scale=64:64">>, <<>>, <<>>).

large() ->
    E = large(<<"scale=256:256">>),
    put(encoder, E),
    E.

logo_status({Status, _Args, Packets}) -> {Status, Packets}.

graph_of_other_size_test_() ->
    Cases = [{burn, {error, filter_error}},
             {logo, {{error, init_graph_with_logo}, []}},
             {alogo, {{error, init_graph_with_logo}, []}},
             {logo_removed, {{error, init_graph_with_logo}, []}}],
    [?_assertEqual({error, fail_to_open_video_graph},
                   avcodec:init_encoder0_nif(libx264, opts(#{width => 256, height => 256, in_width => 64,
                                                              in_height => 64}, <<"scale=128:128">>)))
     | [{atom_to_list(Change), {timeout, 150, ?_assertEqual({0, {Expected, ok}}, in_child({graph_change, Change}))}}
        || {Change, Expected} <- Cases]]
        ++ [{"pictures leaving the graph at another size", {timeout, 150,
             ?_assertEqual({0, {[ok, error, error], ok}}, in_child(size_changing_per_picture))}}].

%% --- drawtext updates ----------------------------------------------------------------

drawtext(Text) ->
    iolist_to_binary(["drawtext@clock=fontfile=", ?FONT, ":fontsize=20:fontcolor=white:x=2:y=2:text='", Text, "'"]).

raw_luma(E) ->
    {ok, [{ok, _, _, _, _, Picture}], _} = encode(E, [binary:copy(<<16>>, 64 * 48 * 3 div 2), 0, 0, false, <<>>]),
    binary:part(Picture, 0, 64 * 48).

raw_burn(Spec) ->
    {ok, _, E} = avcodec:init_encoder0_nif(rawvideo, #{codec => rawvideo, size => #{width => 64, height => 48},
                                                       filter_spec => <<"null">>, b => 300000,
                                                       fps => #{num => 25, den => 1}}),
    {ok, []} = avcodec:set_burn0(E, Spec),
    E.

%% However many updates came before, a text with tabs is drawn as a fresh graph draws it: the
%% tab width is the one the graph was built with.
updates_keep_tab_width_test_() ->
    {timeout, 150, ?_assertEqual({0, true}, in_child(tab_width_after_updates))}.

%% A drawtext whose tab width is 0 would divide by it at the first tab.
tab_size_zero_is_refused_test() ->
    {ok, _, E} = avcodec:init_encoder0_nif(rawvideo, #{codec => rawvideo, size => #{width => 64, height => 48},
                                                       filter_spec => <<"null">>, b => 300000,
                                                       fps => #{num => 25, den => 1}}),
    ?assertEqual({error, filter_error},
                 avcodec:set_burn0(E, iolist_to_binary([drawtext("a\tb"), ":tabsize=0"]))).

%% --- thread counts -------------------------------------------------------------------

thread_counts_test_() ->
    V = opts(#{width => 64, height => 64}, <<"null">>),
    Cases = [{decoder, 64, ok},
             {decoder, 65, {bad_option, dthreads, 65}},
             {decoder, 65535, {bad_option, dthreads, 65535}},
             {encoder, #{threads => 64}, ok},
             {encoder, #{threads => auto}, ok},
             {encoder, #{threads => 65535}, {bad_option, threads, 65535}},
             %% libavcodec evaluates the text as an expression
             {encoder, #{<<"threads">> => <<"1e5">>}, {bad_option, threads, <<"1e5">>}},
             {mpeg2video, #{threads => 16000}, {bad_option, threads, 16000}},
             {mp2, #{threads => 16000}, {bad_option, threads, 16000}}],
    [{lists:flatten(io_lib:format("~p ~p", [Kind, Value])), {timeout, 60, fun() ->
         Reply = case Kind of
                     decoder -> avcodec:init_decoder0_nif(<<>>, h264, #{dthreads => Value});
                     encoder -> avcodec:init_encoder0_nif(libx264, V#{extra => Value});
                     mpeg2video -> avcodec:init_encoder0_nif(mpeg2video, V#{extra => Value});
                     mp2 -> avcodec:init_encoder0_nif(mp2, #{codec => mp2, input_channels => 2, channels => 2,
                                                             input_sample_rate => 48000, sample_rate => 48000,
                                                             input_sample_fmt => s16, filter_spec => <<"anull">>,
                                                             extra => Value})
                 end,
         case Expected of
             ok -> ?assertEqual(ok, element(1, Reply));
             _ -> ?assertEqual(Expected, Reply)
         end
     end}} || {Kind, Value, Expected} <- Cases].
