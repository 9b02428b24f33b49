// Long work on the device (methods, writes, table transfers, upload, download) as a wizard: its
// texts, its questions with Yes and No, its progress and how it ended.
import { api, clear, el } from './api.js';

const $ = (id) => document.getElementById(id);

function show(job) {
  const texts = clear($('wizard-texts'));
  for (const t of job.texts) texts.append(el('pre', {}, t));
  const bar = $('wizard-progress');
  if (job.progress) {
    bar.hidden = false;
    bar.max = job.progress.total;
    bar.value = job.progress.done;
    $('wizard-progress-text').textContent = `${job.progress.done} of ${job.progress.total}: ${job.progress.what}`;
  } else {
    bar.hidden = true;
    $('wizard-progress-text').textContent = '';
  }
  const asking = job.state === 'question';
  $('wizard-question').hidden = !asking;
  if (asking) $('wizard-prompt').textContent = job.prompt;
  const end = $('wizard-end');
  end.className = 'end';
  if (job.state === 'done') {
    const aborted = job.result && job.result.completed === false;
    end.classList.add(aborted ? 'warning' : 'ok');
    end.textContent = aborted ? `Aborted: ${job.result.reason}` : 'Completed.';
  } else if (job.state === 'failed') {
    end.classList.add('error');
    end.textContent = `Failed: ${job.error}`;
  } else {
    end.textContent = asking ? '' : 'Working…';
  }
  $('wizard-close').disabled = job.state !== 'done' && job.state !== 'failed';
  // Which job the dialog shows and how far it is, for whoever waits on it.
  $('wizard').dataset.job = String(job.id);
  $('wizard').dataset.state = job.state;
}

// The dialog emptied and shown for a new job, before its request is sent: nothing of the job
// before stays in it (its texts, its end, its Close).
function reset(title) {
  const dialog = $('wizard');
  $('wizard-title').textContent = title;
  clear($('wizard-texts'));
  $('wizard-progress').hidden = true;
  $('wizard-progress-text').textContent = '';
  $('wizard-question').hidden = true;
  $('wizard-end').className = 'end';
  $('wizard-end').textContent = 'Starting…';
  $('wizard-close').disabled = true;
  $('wizard-close').onclick = null;
  $('wizard-yes').onclick = null;
  $('wizard-no').onclick = null;
  dialog.dataset.job = '';
  dialog.dataset.state = 'starting';
  if (!dialog.open) dialog.showModal();
}

function closeWhenAsked() {
  return new Promise((resolve) => {
    $('wizard-close').onclick = () => {
      $('wizard').close();
      resolve();
    };
  });
}

// Starts a job and shows it until it ends and the user closes the wizard; resolves to the job.
export async function runJob(spec) {
  reset('…');
  let job;
  try {
    job = await api('/api/jobs', { method: 'POST', body: spec });
  } catch (e) {
    // Not started (busy, refused): said in the dialog, which the user closes.
    $('wizard-end').className = 'end error';
    $('wizard-end').textContent = `Not started: ${e.message}`;
    $('wizard').dataset.state = 'refused';
    $('wizard-close').disabled = false;
    await closeWhenAsked();
    throw e;
  }
  $('wizard-title').textContent = job.title;
  show(job);
  const answer = async (yes) => {
    $('wizard-yes').disabled = $('wizard-no').disabled = true;
    try {
      job = await api(`/api/jobs/${job.id}/answer`, { method: 'POST', body: { yes } });
      show(job);
    } finally {
      $('wizard-yes').disabled = $('wizard-no').disabled = false;
    }
  };
  $('wizard-yes').onclick = () => answer(true);
  $('wizard-no').onclick = () => answer(false);
  while (job.state !== 'done' && job.state !== 'failed') {
    job = await api(`/api/jobs/${job.id}?after=${job.version}`);
    show(job);
  }
  await closeWhenAsked();
  return job;
}
