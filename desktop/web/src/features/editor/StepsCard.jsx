// A task's checklist: open steps first (in the "steps" sort, or live in the
// order of a pointer drag), the add row, then the done steps folded under a
// button. An open step whose title is being typed in keeps its place among
// the open steps until the field is left, even when it is ticked elsewhere
// meanwhile, so that the typing stays where it is.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { SortControl } from '../../components/SortControl.jsx';
import { returnToMyOrder, sortRows, sortSetup } from '../../lib/sort.js';
import { useSort } from '../../lib/sortHook.js';
import { GrowText, growText } from './GrowText.jsx';

const STEPS_SORT = 'steps';
// How far a pressed step must move before it is dragged rather than clicked.
const DRAG_START_PX = 6;

const sameOrder = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

function StepRow({ step, dragging, onPress, onMove, act, api, canSave, onHold }) {
  return (
    <div className={`step${dragging ? ' dragging' : ''}`} data-step={step.id} onPointerDown={onPress}>
      <button
        type="button"
        className={`check small${step.done ? ' on' : ''}`}
        onClick={() => act(() => api.updateStep(step.id, undefined, !step.done))}
      >
        {step.done ? '✓' : ''}
      </button>
      <GrowText
        className={`step-title${step.done ? ' done' : ''}`}
        sizedByParent
        value={step.title}
        loadKey={step}
        canSave={canSave}
        onFocus={() => onHold?.(step.id)}
        onBlur={() => onHold?.(null)}
        onKeyDown={(e) => {
          if (!e.altKey || step.done || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
          e.preventDefault();
          onMove(step.id, e.key === 'ArrowUp' ? -1 : 1);
        }}
        onCommit={(text, setText) => {
          if (text.trim() && text !== step.title) act(() => api.updateStep(step.id, text));
          else setText(step.title);
        }}
      />
      <button
        type="button"
        className="to-task"
        title="Make this step a task of its own"
        onClick={() => act(() => api.stepToTask(step.id), { say: 'Step moved to a task' })}
      >
        → Task
      </button>
      <button type="button" className="x small" title="Delete step" onClick={() => act(() => api.deleteStep(step.id))}>
        ×
      </button>
    </div>
  );
}

// canSave() → false once the task is gone: typing left behind is not saved.
export function StepsCard({ taskId, steps, act, api, canSave = () => true }) {
  const [sort, setSort] = useSort(STEPS_SORT);
  const [draft, setDraft] = useState('');
  const [showDone, setShowDone] = useState(false);
  const [drag, setDrag] = useState(null); // {id, order}
  const [held, setHeld] = useState(null); // the open step whose title has the focus
  const card = useRef(null);
  const watch = useRef(null);

  const open = steps.filter((s) => !s.done || s.id === held);
  const done = steps.filter((s) => s.done && s.id !== held);
  const byId = new Map(steps.map((s) => [s.id, s]));
  const shown = drag ? drag.order.map((id) => byId.get(id)).filter(Boolean) : sortRows(open, sort);

  const reorder = (openIds) => {
    if (sort.by !== 'mine') returnToMyOrder(STEPS_SORT);
    const full = [...openIds, ...done.map((s) => s.id)];
    if (!sameOrder(full, steps.map((s) => s.id))) act(() => api.reorderSteps(taskId, full));
  };

  const moveByKey = (id, delta) => {
    const ids = shown.map((s) => s.id);
    const i = ids.indexOf(id);
    const j = i + delta;
    if (i < 0 || j < 0 || j >= ids.length) return;
    [ids[i], ids[j]] = [ids[j], ids[i]];
    reorder(ids);
  };

  const add = (text) => {
    const title = text.replace(/\r?\n/g, ' ');
    setDraft('');
    if (title.trim()) act(() => api.addStep(taskId, title));
  };

  // Pointer drag: watch a press on an open step, start once it moved far
  // enough, move the step to the place under the pointer, store on release.
  const onPress = (e, step) => {
    if (e.button !== 0 || step.done || open.length < 2) return;
    if (e.target.closest('button')) return;
    watch.current = { id: step.id, x: e.clientX, y: e.clientY };
  };

  useEffect(() => {
    const targetIndex = (id, y) => {
      const rows = [...(card.current?.querySelectorAll('.step[data-step]') ?? [])]
        .filter((r) => r.dataset.step !== id);
      return rows.filter((r) => {
        const b = r.getBoundingClientRect();
        return b.top + b.height / 2 < y;
      }).length;
    };
    const onMove = (e) => {
      const w = watch.current;
      if (!w) return;
      if (!w.started) {
        if (Math.abs(e.clientX - w.x) < DRAG_START_PX && Math.abs(e.clientY - w.y) < DRAG_START_PX) return;
        w.started = true;
        document.activeElement?.blur?.();
        window.getSelection?.()?.removeAllRanges();
        document.body.classList.add('dragging-step');
        w.order = shownRef.current.map((s) => s.id);
      }
      const order = w.order.filter((x) => x !== w.id);
      const at = Math.min(targetIndex(w.id, e.clientY), order.length);
      order.splice(at, 0, w.id);
      if (!sameOrder(order, w.order) || !w.shown) {
        w.order = order;
        w.shown = true;
        setDrag({ id: w.id, order });
      }
    };
    const onEnd = () => {
      const w = watch.current;
      watch.current = null;
      if (!w || !w.started) return;
      document.body.classList.remove('dragging-step');
      setDrag(null);
      reorderRef.current(w.order);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onEnd);
    window.addEventListener('pointercancel', onEnd);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onEnd);
      window.removeEventListener('pointercancel', onEnd);
    };
  }, []);
  // The body's class lasts as long as the drag, across the re-renders the
  // drag makes, and goes with the card when it goes mid-drag.
  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return undefined;
    document.body.classList.add('dragging-step');
    return () => document.body.classList.remove('dragging-step');
  }, [dragging]);
  // The step titles, sized together whenever the steps are loaded.
  useLayoutEffect(() => {
    if (card.current) growText([...card.current.querySelectorAll('.step[data-step] .step-title')]);
  }, [steps, showDone]);

  const shownRef = useRef(shown);
  shownRef.current = shown;
  const reorderRef = useRef(reorder);
  reorderRef.current = reorder;

  // A step's typing is saved on going away only while the step still exists;
  // the add row's typing is added as a step.
  const latest = useRef(null);
  latest.current = { steps, draft, canSave, add };
  const stepSaves = useCallback((id) => () => latest.current.canSave()
    && latest.current.steps.some((s) => s.id === id), []);
  useLayoutEffect(() => () => {
    const l = latest.current;
    if (l.draft.trim() && l.canSave()) l.add(l.draft);
  }, []);

  const setup = sortSetup(STEPS_SORT);
  return (
    <div className="card steps-card" ref={card}>
      {open.length >= 2 && (
        <div className="steps-sort">
          <SortControl sort={sort} onChange={setSort} options={setup.options} fixed={setup.fixed} small />
        </div>
      )}
      {shown.map((step) => (
        <StepRow
          key={step.id}
          step={step}
          dragging={drag?.id === step.id}
          onPress={(e) => onPress(e, step)}
          onMove={moveByKey}
          act={act}
          api={api}
          canSave={stepSaves(step.id)}
          onHold={(id) => setHeld(id)}
        />
      ))}
      <div className="step add">
        <span className="step-plus">+</span>
        <textarea
          rows={1}
          className="step-title"
          placeholder={steps.length ? 'Next step' : 'Add step'}
          value={draft}
          onChange={(e) => setDraft(e.target.value.replace(/\r?\n/g, ' '))}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            add(draft);
          }}
          onBlur={() => add(draft)}
        />
      </div>
      {done.length > 0 && !showDone && (
        <button type="button" className="show-completed small" onClick={() => setShowDone(true)}>
          {`Show completed steps (${done.length})`}
        </button>
      )}
      {done.length > 0 && showDone && (
        <>
          <div className="steps-done-head">
            Completed <span className="muted">{done.length}</span>
            <button type="button" className="show-completed small" onClick={() => setShowDone(false)}>
              Hide completed
            </button>
          </div>
          {done.map((step) => (
            <StepRow key={step.id} step={step} dragging={false} onPress={() => {}} onMove={() => {}}
              act={act} api={api} canSave={stepSaves(step.id)} />
          ))}
        </>
      )}
    </div>
  );
}
